// Starting and stopping: the command line, the end of standard input, SIGTERM and a taken port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { test } from 'node:test';
import { eventually, freePort, get, hmacHex, LABELS, post, startStandin } from './helpers.mjs';

test('a command line other than the shell\'s is refused with code 2', async (t) => {
  const cases = [
    ['nothing', []],
    ['another command', ['serve', '--port', '4999', '--host', '127.0.0.1']],
    ['no port', ['app', '--host', '127.0.0.1']],
    ['no host', ['app', '--port', '4999']],
    ['port 0', ['app', '--port', '0', '--host', '127.0.0.1']],
    ['port 65536', ['app', '--port', '65536', '--host', '127.0.0.1']],
    ['port with a sign', ['app', '--port', '+4999', '--host', '127.0.0.1']],
    ['localhost', ['app', '--port', '4999', '--host', 'localhost']],
    ['all interfaces', ['app', '--port', '4999', '--host', '0.0.0.0']],
    ['an extra argument', ['app', '--port', '4999', '--host', '127.0.0.1', '--verbose']],
    ['an option twice', ['app', '--port', '4999', '--port', '5000', '--host', '127.0.0.1']],
    ['an option without value', ['app', '--host', '127.0.0.1', '--port']],
  ];
  await Promise.all(cases.map(async ([name, args]) => {
    const s = await startStandin(t, { args, waitForListening: false });
    const { code } = await s.exited;
    assert.equal(code, 2, name);
    assert.match(s.stderr(), /usage: korvo-protected\.mjs app --port/, name);
    assert.equal(s.stdout(), '', `${name}: nothing listened`);
  }));
});

test('the options are accepted in either order', async (t) => {
  const port = await freePort();
  const s = await startStandin(t, { port, args: ['app', '--host', '127.0.0.1', '--port', String(port)] });
  assert.match(s.stdout(), new RegExp(`listening on 127\\.0\\.0\\.1:${port}$`, 'm'));
  assert.equal((await get(port, '/api/update-check/busy')).status, 200);
});

test('the end of standard input stops it at once, even with a long poll open', async (t) => {
  const s = await startStandin(t);
  const key = s.key();
  const confirmKey = Buffer.from(hmacHex(key, LABELS.confirm_key), 'hex');
  const ts = Date.now();
  // A valid wait with nothing pending stays open for many seconds.
  const wait = post(s.port, '/api/desktop-confirm/wait', { mac: hmacHex(confirmKey, `${LABELS.wait}\n${ts}`), ts })
    .catch(() => null);
  await eventually(async () => (await get(s.port, '/test/state')).json.confirm.openWaits === 1, { what: 'the wait' });
  const closedAt = Date.now();
  s.child.stdin.end();
  const { code } = await s.exited;
  const took = Date.now() - closedAt;
  assert.equal(code, 0);
  assert.ok(took < 500, `stopped after ${took} ms`);
  await wait;
  await assert.rejects(new Promise((resolve, reject) => {
    const socket = net.connect(s.port, '127.0.0.1', () => resolve(socket.destroy()));
    socket.on('error', reject);
  }), 'the port is free again');
});

test('without QRV_STOP_ON_STDIN_EOF the end of standard input does not stop it', async (t) => {
  const s = await startStandin(t, { env: { QRV_STOP_ON_STDIN_EOF: undefined } });
  s.child.stdin.end();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await get(s.port, '/api/update-check/busy')).status, 200);
});

test('SIGTERM stops it with code 0', async (t) => {
  const s = await startStandin(t);
  s.child.kill('SIGTERM');
  const { code, signal } = await s.exited;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
});

test('a taken port stops it with code 1 and leaves the identity file as it was', async (t) => {
  const first = await startStandin(t);
  const before = fs.readFileSync(first.identityFile(), 'utf8');
  const second = await startStandin(t, { port: first.port, env: { QRV_DATA_DIR: first.dataDir } });
  const { code } = await second.exited;
  assert.equal(code, 1);
  assert.match(second.stderr(), new RegExp(`port ${first.port} is already in use`));
  assert.equal(fs.readFileSync(first.identityFile(), 'utf8'), before);
  assert.equal(fs.statSync(first.identityFile()).mode & 0o777, 0o600);
});
