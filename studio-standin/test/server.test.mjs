// The requests the desktop shell relies on, sent byte for byte as the shell sends them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { del, freePort, get, hmacHex, LABELS, nonce, post, startStandin, STANDIN, tempDir } from './helpers.mjs';

const identityProof = (key, port, n) => hmacHex(key, `${LABELS.identity}\n127.0.0.1\n${port}\n${n}`);
const launchProof = (key, n) => hmacHex(key, `${LABELS.launch}\n${n}`);

test('the identity file is complete, private and compact before the port answers', async (t) => {
  const home = tempDir(t);
  const port = await freePort();
  const dataDir = path.join(home, 'data');
  const child = spawn(process.execPath, [STANDIN, 'app', '--port', String(port), '--host', '127.0.0.1'], {
    env: { PATH: process.env.PATH, HOME: home, QRV_DATA_DIR: dataDir }, stdio: ['pipe', 'ignore', 'ignore'],
  });
  t.after(() => child.kill('SIGKILL'));
  const file = path.join(dataDir, 'studio-identity', `${port}.json`);
  const deadline = Date.now() + 5000;
  for (;;) {
    const connected = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.destroy();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (connected) break;
    assert.ok(Date.now() < deadline, 'the stand-in never listened');
    await new Promise((r) => setTimeout(r, 5));
  }
  // Checked at the first moment the port takes a connection.
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /^\{"product":"korvo-studio","port":\d+,"key":"[0-9a-f]{64}"\}$/);
  assert.equal(JSON.parse(text).port, port);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
  assert.deepEqual(fs.readdirSync(path.dirname(file)), [`${port}.json`], 'no temporary file is left');
});

describe('a running stand-in', () => {
  let s;
  let key;
  const cleanups = [];
  before(async () => {
    // One stand-in serves this group; its clean-up runs in the group's own `after`.
    s = await startStandin({ after: (fn) => cleanups.push(fn) });
    key = s.key();
  });
  after(() => cleanups.forEach((fn) => fn()));

  test('every reply is HTTP/1.1, closes the connection and has a compact JSON body', async () => {
    const n = nonce();
    const reply = await get(s.port, `/api/identity?nonce=${n}`);
    assert.match(reply.statusLine, /^HTTP\/1\.1 200 /);
    assert.equal(reply.headers.connection, 'close');
    assert.equal(reply.body, `{"proof":"${identityProof(key, s.port, n)}"}`);
  });

  test('the identity proof belongs to the nonce sent', async () => {
    const [a, b] = [nonce(), nonce()];
    const [ra, rb] = await Promise.all([get(s.port, `/api/identity?nonce=${a}`), get(s.port, `/api/identity?nonce=${b}`)]);
    assert.equal(ra.json.proof, identityProof(key, s.port, a));
    assert.equal(rb.json.proof, identityProof(key, s.port, b));
    assert.notEqual(ra.json.proof, identityProof(key, s.port + 1, a), 'the port is part of the proof');
  });

  test('a missing or malformed nonce gets a 400 and no proof', async (t) => {
    const n = nonce();
    for (const [name, query] of [
      ['missing', ''],
      ['empty', '?nonce='],
      ['63 digits', `?nonce=${n.slice(1)}`],
      ['65 digits', `?nonce=${n}0`],
      ['upper-case digits', `?nonce=${n.toUpperCase().replace(/^[0-9]/, 'A')}`],
      ['not hex', `?nonce=${'g'.repeat(64)}`],
    ]) {
      await t.test(name, async () => {
        const reply = await get(s.port, `/api/identity${query}`);
        assert.equal(reply.status, 400);
        assert.equal(typeof reply.json.error, 'string');
        assert.ok(!reply.body.includes('proof'));
      });
    }
  });

  test('a launch token is given only for a valid proof', async (t) => {
    const n = nonce();
    const good = launchProof(key, n);
    const flip = (hex) => hex.slice(0, -1) + (hex.endsWith('0') ? '1' : '0');
    for (const [name, proof] of [
      ['one digit changed', flip(good)],
      ['upper-case hex', good.toUpperCase()],
      ['proof of another nonce', launchProof(key, nonce())],
      ['identity label instead of launch label', hmacHex(key, `${LABELS.identity}\n${n}`)],
      ['key decoded from hex', hmacHex(Buffer.from(key, 'hex'), `${LABELS.launch}\n${n}`)],
      ['cut short', good.slice(0, 63)],
    ]) {
      await t.test(name, async () => {
        const reply = await get(s.port, `/api/identity/launch?nonce=${n}&proof=${proof}`);
        assert.equal(reply.status, 403);
        assert.equal(typeof reply.json.error, 'string');
        assert.ok(!reply.body.includes('launch'));
      });
    }
    const reply = await get(s.port, `/api/identity/launch?nonce=${n}&proof=${good}`);
    assert.equal(reply.status, 200);
    assert.match(reply.body, /^\{"launch":"[0-9a-f]{64}"\}$/);
  });

  test('a launch token signs in one page load only', async () => {
    const fetchToken = async () => {
      const n = nonce();
      return (await get(s.port, `/api/identity/launch?nonce=${n}&proof=${launchProof(key, n)}`)).json.launch;
    };
    const before = (await get(s.port, '/test/state')).json.launchTokens;
    const [t1, t2] = [await fetchToken(), await fetchToken()];
    assert.notEqual(t1, t2);
    const line = (reply) => /id="launch-line"[^>]*>([^<]*)</.exec(reply.body)[1];
    assert.equal(line(await get(s.port, `/?launch=${t1}`)), 'Signed in with a launch token');
    assert.equal(line(await get(s.port, `/?launch=${t1}`)), 'Opened without a launch token');
    assert.equal(line(await get(s.port, `/?launch=${'0'.repeat(64)}`)), 'Opened without a launch token');
    assert.equal(line(await get(s.port, '/')), 'Opened without a launch token');
    assert.equal(line(await get(s.port, `/?launch=${t2}`)), 'Signed in with a launch token');
    const after = (await get(s.port, '/test/state')).json.launchTokens;
    assert.deepEqual(after, { issued: before.issued + 2, used: before.used + 2 });
  });

  test('the test redirect answers with the address it was given', async () => {
    const to = 'http://127.0.0.1:9/elsewhere?a=1';
    const reply = await get(s.port, `/test/redirect?to=${encodeURIComponent(to)}`);
    assert.equal(reply.status, 302);
    assert.equal(reply.headers.location, to);
    assert.equal((await get(s.port, '/test/redirect')).status, 400);
  });

  test('the pages are served with their headings and the shared script', async () => {
    const main = await get(s.port, '/?x=1');
    assert.equal(main.status, 200);
    assert.match(main.headers['content-type'], /^text\/html/);
    assert.match(main.body, /<h1>Korvo Studio<\/h1>/);
    assert.match(main.body, /data-page="main"/);
    assert.match(main.body, /data-test-control="1"/);
    assert.match(main.body, /<script src="\/page\.js">/);
    assert.ok(!main.body.includes('{{'), 'every placeholder is filled');
    const panel = await get(s.port, '/panel');
    assert.match(panel.body, /<h1>Korvo panel<\/h1>/);
    assert.match(panel.body, /data-page="panel"/);
    const script = await get(s.port, '/page.js');
    assert.match(script.headers['content-type'], /javascript/);
    assert.ok(script.body.includes('korvoDesktopAction'));
  });

  test('recording and busy answers follow test control', async () => {
    assert.equal((await get(s.port, '/api/meetings/capture/live')).body, '{"recording":false,"inStudio":false}');
    assert.equal((await get(s.port, '/api/update-check/busy')).body, '{"busy":false}');

    assert.equal((await post(s.port, '/test/recording', { recording: true, inStudio: true })).status, 200);
    assert.equal((await get(s.port, '/api/meetings/capture/live')).body, '{"recording":true,"inStudio":true}');
    assert.equal((await post(s.port, '/test/recording', { recording: 'yes', inStudio: true })).status, 400);

    for (const [setting, expected] of [
      [{ busy: true, reason: 'recording' }, '{"busy":true,"reason":"recording"}'],
      [{ busy: true, reason: '' }, '{"busy":true,"reason":""}'],
      [{ busy: true }, '{"busy":true}'],
      [{ busy: false }, '{"busy":false}'],
    ]) {
      assert.equal((await post(s.port, '/test/busy', setting)).status, 200);
      assert.equal((await get(s.port, '/api/update-check/busy')).body, expected);
    }
    await post(s.port, '/test/recording', { recording: false, inStudio: false });
  });

  test('test control reports the environment and forgets callbacks on request', async () => {
    const env = (await get(s.port, '/test/env')).json;
    assert.deepEqual(env.argv.slice(-5), ['app', '--port', String(s.port), '--host', '127.0.0.1']);
    assert.equal(env.cwd, s.home);
    assert.deepEqual(Object.keys(env.env).sort(), ['NODE_OPTIONS', 'QRV_CLOUD_DAEMON', 'QRV_DATA_DIR',
      'QRV_DESKTOP_VERSION', 'QRV_DOCKER_BIND', 'QRV_LISTEN_FD', 'QRV_STOP_ON_STDIN_EOF', 'STUDIO_STANDIN_TEST']);
    assert.equal(env.env.QRV_DATA_DIR, s.dataDir);
    assert.equal(env.env.NODE_OPTIONS, null);
    assert.deepEqual((await del(s.port, '/test/callbacks')).json, { ok: true });
    assert.deepEqual((await get(s.port, '/test/state')).json.callbacks, []);
  });

  test('a job for a page that is not loaded answers "no page" at once', async () => {
    const started = Date.now();
    const reply = await post(s.port, '/test/invoke', { page: 'panel', cmd: 'korvo_panel_hide', args: {} });
    assert.deepEqual(reply.json, { ok: false, error: 'no page' });
    assert.deepEqual((await post(s.port, '/test/eval', { page: 'main', script: '1' })).json, { ok: false, error: 'no page' });
    assert.equal((await post(s.port, '/test/invoke', { page: 'other', cmd: 'x' })).status, 400);
    assert.ok(Date.now() - started < 1000);
  });

  test('the log names each request without its query and never a key, proof or token', async () => {
    const n = nonce();
    const proof = (await get(s.port, `/api/identity?nonce=${n}`)).json.proof;
    const ln = nonce();
    const token = (await get(s.port, `/api/identity/launch?nonce=${ln}&proof=${launchProof(key, ln)}`)).json.launch;
    await get(s.port, `/?launch=${token}`);
    const log = s.stdout();
    assert.match(log, /^Korvo Studio stand-in listening on 127\.0\.0\.1:\d+$/m);
    assert.match(log, /^GET \/api\/identity 200$/m);
    assert.match(log, /^GET \/api\/identity\/launch 200$/m);
    assert.match(log, /^GET \/ 200$/m);
    for (const secret of [key, n, proof, ln, token]) assert.ok(!log.includes(secret));
    assert.ok(!log.includes('?'), 'no query string is logged');
  });

  test('unknown paths are 404 and a wrong method is 405', async () => {
    assert.equal((await get(s.port, '/api/nothing')).status, 404);
    assert.equal((await post(s.port, '/api/identity', {})).status, 405);
  });
});

test('without STUDIO_STANDIN_TEST the test control paths do not exist', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_TEST: undefined } });
  for (const [method, where] of [['GET', '/test/state'], ['GET', '/test/env'], ['POST', '/test/invoke'],
    ['POST', '/test/busy'], ['GET', '/test/next?page=main']]) {
    const reply = method === 'GET' ? await get(s.port, where) : await post(s.port, where, { page: 'main', busy: true });
    assert.equal(reply.status, 404, `${method} ${where}`);
  }
  assert.equal((await get(s.port, '/api/update-check/busy')).body, '{"busy":false}');
  assert.match((await get(s.port, '/')).body, /data-test-control="0"/);
});
