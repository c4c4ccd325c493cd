// Shared test helpers: start the stand-in as the desktop shell does, and talk to it with raw sockets in
// the shell's exact HTTP/1.0 request forms.
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const STANDIN = fileURLToPath(new URL('../korvo-protected.mjs', import.meta.url));
export const LABELS = JSON.parse(fs.readFileSync(new URL('../labels.json', import.meta.url), 'utf8'));

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvo-standin-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// HMAC-SHA256 in lower hex, keyed with the identity key text as ASCII bytes (or with raw key bytes).
export function hmacHex(key, message) {
  return createHmac('sha256', typeof key === 'string' ? Buffer.from(key, 'ascii') : key).update(message).digest('hex');
}

export function nonce() {
  return hmacHex('nonce', String(Math.random())); // any 64 lower-hex digits do
}

// Starts the stand-in with a clean environment: nothing of the test runner's own profile leaks in.
// Resolves once it is listening (or has exited).
export async function startStandin(t, { env = {}, port, args, waitForListening = true, stdin = 'pipe' } = {}) {
  const home = tempDir(t);
  const usePort = port ?? await freePort();
  const fullEnv = {
    PATH: process.env.PATH,
    HOME: home,
    QRV_DATA_DIR: path.join(home, 'data'),
    QRV_STOP_ON_STDIN_EOF: '1',
    STUDIO_STANDIN_TEST: '1',
    ...env,
  };
  for (const [name, value] of Object.entries(fullEnv)) if (value === undefined) delete fullEnv[name];
  const child = spawn(process.execPath, [STANDIN, ...(args ?? ['app', '--port', String(usePort), '--host', '127.0.0.1'])], {
    env: fullEnv, cwd: home, stdio: [stdin, 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  const standin = {
    child, port: usePort, home, exited,
    dataDir: fullEnv.QRV_DATA_DIR,
    stdout: () => stdout,
    stderr: () => stderr,
    identityFile: () => path.join(fullEnv.QRV_DATA_DIR, 'studio-identity', `${usePort}.json`),
    key: () => JSON.parse(fs.readFileSync(standin.identityFile(), 'utf8')).key,
  };
  if (waitForListening) {
    const deadline = Date.now() + 5000;
    while (!stdout.includes('listening on') && child.exitCode === null && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 10));
    }
  }
  return standin;
}

// Sends `text` on a new connection and reads to the end of the stream, as the shell does.
export function exchange(port, text, { timeoutMs = 4000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    const chunks = [];
    socket.setTimeout(timeoutMs, () => {
      socket.destroy();
      reject(new Error(`no end of reply within ${timeoutMs} ms`));
    });
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', reject);
    socket.on('end', () => {
      socket.destroy();
      resolve(parseReply(Buffer.concat(chunks).toString('utf8')));
    });
  });
}

export function parseReply(raw) {
  const split = raw.indexOf('\r\n\r\n');
  const head = split < 0 ? raw : raw.slice(0, split);
  const body = split < 0 ? '' : raw.slice(split + 4);
  const statusLine = head.split('\r\n')[0];
  const headers = {};
  for (const line of head.split('\r\n').slice(1)) {
    const at = line.indexOf(':');
    headers[line.slice(0, at).toLowerCase()] = line.slice(at + 1).trim();
  }
  let json;
  try {
    json = JSON.parse(body);
  } catch {
    json = undefined;
  }
  return { raw, statusLine, status: Number(statusLine.split(' ')[1]), headers, body, json };
}

export function getText(port, pathWithQuery) {
  return `GET ${pathWithQuery} HTTP/1.0\r\nHost: 127.0.0.1:${port}\r\nAccept: application/json\r\n\r\n`;
}

export function postText(port, pathName, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return `POST ${pathName} HTTP/1.0\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
}

export const get = (port, pathWithQuery, opts) => exchange(port, getText(port, pathWithQuery), opts);
export const post = (port, pathName, body, opts) => exchange(port, postText(port, pathName, body), opts);

export function del(port, pathName) {
  return exchange(port, `DELETE ${pathName} HTTP/1.0\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
}

// Polls until `probe` returns a truthy value, or fails after `timeoutMs`.
export async function eventually(probe, { timeoutMs = 3000, stepMs = 20, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}
