// The ways the stand-in misbehaves on purpose (STUDIO_STANDIN_MODE) for the desktop shell's tests.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { get, getText, hmacHex, LABELS, nonce, startStandin } from './helpers.mjs';

const identityProof = (key, port, n) => hmacHex(key, `${LABELS.identity}\n127.0.0.1\n${port}\n${n}`);

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('wrong-proof answers 200 with a proof that is not for the nonce sent', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_MODE: 'wrong-proof' } });
  const n = nonce();
  const reply = await get(s.port, `/api/identity?nonce=${n}`);
  assert.equal(reply.status, 200);
  assert.match(reply.json.proof, /^[0-9a-f]{64}$/);
  assert.notEqual(reply.json.proof, identityProof(s.key(), s.port, n));
});

test('status-204 answers 204 with the right proof in the body', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_MODE: 'status-204' } });
  const n = nonce();
  const reply = await get(s.port, `/api/identity?nonce=${n}`);
  assert.match(reply.statusLine, /^HTTP\/1\.1 204 /);
  assert.equal(reply.body, `{"proof":"${identityProof(s.key(), s.port, n)}"}`);
});

test('exit-early prints its log lines and exits with the code asked for, without listening', async (t) => {
  for (const [name, env, lines, code] of [
    ['defaults', {}, 15, 1],
    ['three lines, code 0', { STUDIO_STANDIN_LOG_LINES: '3', STUDIO_STANDIN_EXIT_CODE: '0' }, 3, 0],
    ['forty lines, code 7', { STUDIO_STANDIN_LOG_LINES: '40', STUDIO_STANDIN_EXIT_CODE: '7' }, 40, 7],
  ]) {
    await t.test(name, async (st) => {
      const s = await startStandin(st, { env: { STUDIO_STANDIN_MODE: 'exit-early', ...env }, waitForListening: false });
      const exit = await s.exited;
      assert.equal(exit.code, code);
      const expected = Array.from({ length: lines }, (_, i) => `stand-in log line ${i + 1}\n`).join('');
      assert.equal(s.stdout(), expected);
      assert.ok(!fs.existsSync(s.identityFile()), 'no identity file');
    });
  }
});

test('no-identity-file listens and answers but writes no identity file', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_MODE: 'no-identity-file' } });
  assert.equal((await get(s.port, `/api/identity?nonce=${nonce()}`)).status, 200);
  assert.ok(!fs.existsSync(s.identityFile()));
});

test('silence takes connections but never answers', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_MODE: 'silence' } });
  assert.ok(fs.existsSync(s.identityFile()));
  const received = await new Promise((resolve, reject) => {
    const socket = net.connect(s.port, '127.0.0.1', () => socket.write(getText(s.port, `/api/identity?nonce=${nonce()}`)));
    let bytes = 0;
    socket.on('data', (d) => { bytes += d.length; });
    socket.on('error', reject);
    setTimeout(() => {
      socket.destroy();
      resolve(bytes);
    }, 600);
  });
  assert.equal(received, 0);
});

test('slow-trickle sends the identity reply one byte at a time', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_MODE: 'slow-trickle' } });
  const arrivals = await new Promise((resolve, reject) => {
    const socket = net.connect(s.port, '127.0.0.1', () => socket.write(getText(s.port, `/api/identity?nonce=${nonce()}`)));
    const seen = [];
    socket.on('data', (d) => {
      for (const byte of d) seen.push([String.fromCharCode(byte), Date.now()]);
      if (seen.length >= 4) {
        socket.destroy();
        resolve(seen);
      }
    });
    socket.on('error', reject);
  });
  assert.equal(arrivals.slice(0, 4).map(([c]) => c).join(''), 'HTTP');
  const spread = arrivals[3][1] - arrivals[0][1];
  assert.ok(spread >= 450, `four bytes came within ${spread} ms`);
  // Other requests are answered normally.
  assert.equal((await get(s.port, '/api/update-check/busy')).body, '{"busy":false}');
});

test('ignore-eof outlives its standard input and SIGTERM, and so does its grandchild', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_MODE: 'ignore-eof' } });
  const pidFile = path.join(s.dataDir, 'standin-grandchild.pid');
  const grandchild = Number(fs.readFileSync(pidFile, 'utf8'));
  t.after(() => {
    if (alive(grandchild)) process.kill(grandchild, 'SIGKILL');
  });
  assert.ok(grandchild > 0 && alive(grandchild));
  s.child.stdin.end();
  s.child.kill('SIGTERM');
  process.kill(grandchild, 'SIGTERM');
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(s.child.exitCode, null, 'the stand-in is still running');
  assert.ok(alive(grandchild), 'the grandchild is still running');
  assert.equal((await get(s.port, `/api/identity?nonce=${nonce()}`)).status, 200);
});

test('a listen delay keeps the port closed that long after the identity file is written', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_LISTEN_DELAY_MS: '1500' }, waitForListening: false });
  const started = Date.now();
  const connects = () => new Promise((resolve) => {
    const socket = net.connect(s.port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
  while (!fs.existsSync(s.identityFile()) && Date.now() - started < 5000) await new Promise((r) => setTimeout(r, 20));
  assert.ok(fs.existsSync(s.identityFile()));
  assert.equal(await connects(), false, 'not listening yet');
  while (!s.stdout().includes('listening on') && Date.now() - started < 10000) await new Promise((r) => setTimeout(r, 20));
  assert.ok(Date.now() - started >= 1500, 'listened only after the delay');
  assert.equal(await connects(), true);
});

test('an unknown mode is refused with code 2', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_MODE: 'wrong_proof' }, waitForListening: false });
  assert.equal((await s.exited).code, 2);
  assert.match(s.stderr(), /unknown STUDIO_STANDIN_MODE/);
});
