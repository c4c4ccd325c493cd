// Korvo Studio stand-in: a small local Studio that answers what the desktop shell asks of it.
//
//   node korvo-protected.mjs app --port <port> --host 127.0.0.1
//
// It writes a fresh identity key to <data>/studio-identity/<port>.json before it listens, proves that key
// on request, hands out single-use launch tokens, serves the Studio page and the panel page, and stops when
// its standard input ends (QRV_STOP_ON_STDIN_EOF=1) or on SIGTERM. STUDIO_STANDIN_TEST=1 turns on the test
// control paths under /test/; STUDIO_STANDIN_MODE makes it misbehave in one of a few ways for the shell's
// tests (and STUDIO_STANDIN_LISTEN_DELAY_MS slow to listen). Keys, proofs, codes and tokens are never
// written to the log.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs, USAGE } from './lib/args.mjs';
import { randomHex } from './lib/crypto.mjs';
import { resolveDataDir } from './lib/data-folder.mjs';
import { installIdentity, writeFileAtomic } from './lib/files.mjs';
import { loadLabels } from './lib/labels.mjs';
import { createStudioServer } from './lib/server.mjs';

const MODES = new Set(['', 'wrong-proof', 'status-204', 'no-identity-file', 'exit-early', 'ignore-eof',
  'silence', 'slow-trickle']);

process.stdout.on('error', () => {});
const log = (line) => process.stdout.write(`${line}\n`);

function fail(code, message) {
  process.stderr.write(`korvo-protected: ${message}\n`);
  process.exit(code);
}

function intFromEnv(name, fallback, min, max) {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  const value = /^[0-9]+$/.test(text) ? Number(text) : NaN;
  return value >= min && value <= max ? value : fallback;
}

const args = parseArgs(process.argv.slice(2));
if (args.error) fail(2, `${args.error}\n${USAGE}`);
const { port } = args;

const mode = process.env.STUDIO_STANDIN_MODE ?? '';
if (!MODES.has(mode)) fail(2, `unknown STUDIO_STANDIN_MODE "${mode}"`);

if (mode === 'exit-early') {
  const lines = intFromEnv('STUDIO_STANDIN_LOG_LINES', 15, 0, 100_000);
  for (let i = 1; i <= lines; i += 1) log(`stand-in log line ${i}`);
  process.exit(intFromEnv('STUDIO_STANDIN_EXIT_CODE', 1, 0, 255));
}

const dataDir = resolveDataDir(process.env);
if (dataDir === null) {
  fail(1, 'cannot find the Studio data folder: QRV_DATA_DIR, USERPROFILE and HOME are all unset');
}

let labels;
try {
  labels = loadLabels();
} catch (err) {
  fail(1, `cannot read labels.json: ${err.message}`);
}

const key = randomHex(32);
let identity = null;
try {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  if (mode !== 'no-identity-file') identity = installIdentity(dataDir, port, key);
} catch (err) {
  fail(1, `cannot write the identity file in ${dataDir}: ${err.message}`);
}

const ignoreStop = mode === 'ignore-eof';
if (ignoreStop) {
  // A descendant that, like this process, ignores every polite request to stop. Its pid is written once it
  // has set up its handlers, so a SIGTERM sent after the pid file exists is always ignored.
  const child = spawn(process.execPath, ['-e',
    "for(const s of ['SIGTERM','SIGHUP','SIGINT'])process.on(s,()=>{});process.stdout.write('ready\\n');" +
    'setInterval(()=>{},1<<30);'],
  { stdio: ['ignore', 'pipe', 'ignore'] });
  const stoppedAtOnce = () => fail(1, 'the grandchild process stopped at once');
  child.once('exit', stoppedAtOnce);
  await new Promise((resolve) => child.stdout.once('data', resolve));
  child.off('exit', stoppedAtOnce);
  child.stdout.destroy();
  try {
    writeFileAtomic(path.join(dataDir, 'standin-grandchild.pid'), `${child.pid}\n`, 0o644);
  } catch (err) {
    fail(1, `cannot write standin-grandchild.pid: ${err.message}`);
  }
}

const testMode = process.env.STUDIO_STANDIN_TEST === '1';
const server = createStudioServer({
  port, key, labels, mode, testMode, log, env: process.env, argv: process.argv, cwd: process.cwd(),
});

function stop(reason) {
  log(`Stopping: ${reason}`);
  server.closeAllConnections();
  process.exit(0);
}

server.on('error', (err) => {
  if (err.code === 'EADDRINUSE') {
    identity?.restore();
    fail(1, `port ${port} is already in use on 127.0.0.1; nothing was started`);
  }
  fail(1, `cannot listen on 127.0.0.1:${port}: ${err.message}`);
});

// With test control on, STUDIO_STANDIN_LISTEN_DELAY_MS makes it as slow to answer as a Studio on a
// slow machine: it listens only that long after its start.
const listenDelay = testMode ? intFromEnv('STUDIO_STANDIN_LISTEN_DELAY_MS', 0, 0, 600_000) : 0;
setTimeout(() => server.listen(port, '127.0.0.1', () => {
  // One write, so a reader that sees the first line sees the others with it.
  const lines = [`Korvo Studio stand-in listening on 127.0.0.1:${port}`, `Data folder: ${dataDir}`];
  if (mode !== '') lines.push(`Mode: ${mode}`);
  if (testMode) lines.push('Test control is on');
  log(lines.join('\n'));
}), listenDelay);

if (ignoreStop) {
  process.on('SIGTERM', () => log('Ignoring SIGTERM'));
} else {
  process.on('SIGTERM', () => stop('SIGTERM'));
  if (process.env.QRV_STOP_ON_STDIN_EOF === '1') {
    process.stdin.on('end', () => stop('standard input closed'));
    process.stdin.on('error', () => stop('standard input failed'));
    process.stdin.resume();
  }
}
