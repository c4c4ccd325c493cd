// The stand-in Studio's HTTP server: identity proofs, launch tokens, the recording and busy queries, the
// decision-confirmation exchange, the two pages, and (in test mode) test control.
import fs from 'node:fs';
import http from 'node:http';
import { identityProof, isLowerHex, launchProof, randomHex, sameText } from './crypto.mjs';
import { createConfirmExchange } from './confirm.mjs';
import { HttpError, readJsonObject, send, sendJson, sendRaw } from './http.mjs';
import { createTestControl } from './test-control.mjs';

const PAGES_DIR = new URL('../pages/', import.meta.url);

const ENV_REPORTED = ['QRV_DATA_DIR', 'QRV_STOP_ON_STDIN_EOF', 'QRV_DESKTOP_VERSION', 'NODE_OPTIONS',
  'QRV_DOCKER_BIND', 'QRV_CLOUD_DAEMON', 'QRV_LISTEN_FD', 'STUDIO_STANDIN_TEST'];

function fillTemplate(text, values) {
  return text.replace(/\{\{(\w+)\}\}/g, (whole, name) => (name in values ? values[name] : whole));
}

// options: port, key (identity key text), labels, mode ('' when normal), testMode, log(line),
// env (process environment), argv, cwd.
export function createStudioServer(options) {
  const { port, key, labels, mode, testMode, log, env } = options;
  const confirm = createConfirmExchange({ keyText: key, labels });
  const control = testMode ? createTestControl() : null;
  const recording = { recording: false, inStudio: false };
  let busy = { busy: false };
  const launchTokens = new Map(); // token -> used
  let launchTokensUsed = 0;

  function page(res, file, name, query) {
    const token = query.get('launch');
    let valid = false;
    if (token !== null && launchTokens.get(token) === false) {
      launchTokens.set(token, true);
      launchTokensUsed += 1;
      valid = true;
    }
    const html = fs.readFileSync(new URL(file, PAGES_DIR), 'utf8');
    send(res, 200, 'text/html; charset=utf-8', fillTemplate(html, {
      page: name,
      launch_token: valid ? 'valid' : 'none',
      launch_line: valid ? 'Signed in with a launch token' : 'Opened without a launch token',
      test_control: testMode ? '1' : '0',
    }));
  }

  function identity(req, res, query) {
    const nonce = query.get('nonce');
    if (!isLowerHex(nonce, 64)) return sendJson(res, 400, { error: 'nonce must be 64 lower-case hex digits' });
    const proofNonce = mode === 'wrong-proof' ? randomHex(32) : nonce;
    const reply = { proof: identityProof(key, labels.identity, port, proofNonce) };
    if (mode === 'status-204') return sendRaw(req.socket, 204, reply);
    if (mode === 'slow-trickle') return sendRaw(req.socket, 200, reply, { byteDelayMs: 200 });
    return sendJson(res, 200, reply);
  }

  function launch(res, query) {
    const nonce = query.get('nonce');
    const proof = query.get('proof');
    if (!isLowerHex(nonce, 64) || proof === null) {
      return sendJson(res, 400, { error: 'nonce and proof are required' });
    }
    if (!sameText(proof, launchProof(key, labels.launch, nonce))) {
      return sendJson(res, 403, { error: 'the proof does not match' });
    }
    const token = randomHex(32);
    launchTokens.set(token, false);
    return sendJson(res, 200, { launch: token });
  }

  // Runs a handler that may wait (the long polls); it gets a way to learn that the client went away.
  async function answerLater(res, work) {
    let gone = () => {};
    res.on('close', () => gone());
    const reply = await work((fn) => {
      gone = fn;
    });
    if (reply === null || res.destroyed || res.headersSent) return;
    const [status, body] = reply;
    if (body === null) send(res, status, 'application/json', '');
    else sendJson(res, status, body);
  }

  const routes = {
    '/': { GET: (req, res, q) => page(res, 'index.html', 'main', q) },
    '/panel': { GET: (req, res, q) => page(res, 'panel.html', 'panel', q) },
    '/page.js': {
      GET: (req, res) => send(res, 200, 'text/javascript; charset=utf-8',
        fs.readFileSync(new URL('page.js', PAGES_DIR), 'utf8')),
    },
    '/api/identity': { GET: (req, res, q) => identity(req, res, q) },
    '/api/identity/launch': { GET: (req, res, q) => launch(res, q) },
    '/api/meetings/capture/live': { GET: (req, res) => sendJson(res, 200, recording) },
    '/api/update-check/busy': { GET: (req, res) => sendJson(res, 200, busy) },
    '/api/desktop-confirm/hello': {
      POST: async (req, res) => sendJson(res, ...confirm.hello(await readJsonObject(req))),
    },
    '/api/desktop-confirm/wait': {
      POST: async (req, res) => {
        const body = await readJsonObject(req);
        await answerLater(res, (onClose) => confirm.wait(body, onClose));
      },
    },
    '/api/desktop-confirm/answer': {
      POST: async (req, res) => sendJson(res, ...confirm.answer(await readJsonObject(req))),
    },
  };

  if (control) {
    Object.assign(routes, {
      '/test/invoke': { POST: async (req, res) => sendJson(res, 200, await control.invoke(await readJsonObject(req))) },
      '/test/eval': { POST: async (req, res) => sendJson(res, 200, await control.evaluate(await readJsonObject(req))) },
      '/test/state': {
        GET: (req, res) => sendJson(res, 200, {
          ...control.state(),
          confirm: confirm.state(),
          launchTokens: { issued: launchTokens.size, used: launchTokensUsed },
        }),
      },
      '/test/callbacks': { DELETE: (req, res) => sendJson(res, 200, control.clearCallbacks()) },
      '/test/recording': {
        POST: async (req, res) => {
          const body = await readJsonObject(req);
          if (typeof body.recording !== 'boolean' || typeof body.inStudio !== 'boolean') {
            throw new HttpError(400, '"recording" and "inStudio" must be booleans');
          }
          recording.recording = body.recording;
          recording.inStudio = body.inStudio;
          sendJson(res, 200, { ok: true });
        },
      },
      '/test/busy': {
        POST: async (req, res) => {
          const body = await readJsonObject(req);
          if (typeof body.busy !== 'boolean') throw new HttpError(400, '"busy" must be a boolean');
          if (body.reason !== undefined && typeof body.reason !== 'string') {
            throw new HttpError(400, '"reason" must be a text');
          }
          busy = body.reason === undefined ? { busy: body.busy } : { busy: body.busy, reason: body.reason };
          sendJson(res, 200, { ok: true });
        },
      },
      '/test/confirm-check': {
        POST: async (req, res) => sendJson(res, 200, { ok: true, ...confirm.makeCheck(await readJsonObject(req)) }),
      },
      '/test/env': {
        GET: (req, res) => sendJson(res, 200, {
          argv: options.argv,
          cwd: options.cwd,
          env: Object.fromEntries(ENV_REPORTED.map((name) => [name, env[name] ?? null])),
        }),
      },
      // A redirect hop to any address, for the shell's navigation tests.
      '/test/redirect': {
        GET: (req, res, q) => {
          const to = q.get('to');
          if (!to) throw new HttpError(400, '"to" is missing');
          res.writeHead(302, { Location: to, 'Content-Length': '0' });
          res.end();
        },
      },
      '/test/loaded': { POST: async (req, res) => sendJson(res, 200, control.loaded(await readJsonObject(req))) },
      '/test/next': {
        GET: (req, res, q) => answerLater(res, (onClose) => control.next(q.get('page'), q.get('instance'), onClose)),
      },
      '/test/result': { POST: async (req, res) => sendJson(res, 200, control.result(await readJsonObject(req))) },
      '/test/callback': { POST: async (req, res) => sendJson(res, 200, control.callback(await readJsonObject(req))) },
    });
  }

  async function handle(req, res) {
    const at = req.url.indexOf('?');
    const where = at < 0 ? req.url : req.url.slice(0, at);
    const query = new URLSearchParams(at < 0 ? '' : req.url.slice(at + 1));
    const logLine = (status) => log(`${req.method} ${where} ${status}`);
    if (mode === 'silence') {
      logLine('unanswered');
      return;
    }
    res.on('finish', () => logLine(res.statusCode));
    const route = Object.hasOwn(routes, where) ? routes[where] : null;
    const handler = route?.[req.method];
    if (!route) return sendJson(res, 404, { error: 'not found' });
    if (!handler) return sendJson(res, 405, { error: 'method not allowed' });
    if (where === '/api/identity' && (mode === 'status-204' || mode === 'slow-trickle')) {
      req.socket.once('close', () => logLine(mode === 'status-204' ? 204 : 200));
    }
    try {
      await handler(req, res, query);
    } catch (err) {
      // Test control answers in its own {"ok":false,...} form; the Studio requests with a plain error.
      const failure = (message) => (where.startsWith('/test/') ? { ok: false, error: message } : { error: message });
      if (err instanceof HttpError) sendJson(res, err.status, failure(err.message));
      else {
        log(`error in ${req.method} ${where}: ${err.message}`);
        sendJson(res, 500, failure('internal error'));
      }
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => res.destroy());
  });
  return server;
}
