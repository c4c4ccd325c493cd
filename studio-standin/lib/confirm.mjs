// The Studio's side of the decision-confirmation exchange with the desktop shell: hellos, the long-poll
// wait that hands out decision checks, and the answers. Every code the shell sends is checked against the
// key derived from the identity key; what arrived is kept for the test state.
import { confirmCode, confirmKey, randomHex, sameText } from './crypto.mjs';
import { HttpError } from './http.mjs';

const WAIT_MS = 25_000; // under the shell's 40 s read time-out
const KEEP = 200; // entries kept per list in the test state
const METHODS = new Set(['hello', 'password', 'none']);
const OUTCOMES = new Set(['cancelled', 'failed']);

function push(list, entry) {
  list.push(entry);
  if (list.length > KEEP) list.splice(0, list.length - KEEP);
}

function requireType(body, name, type) {
  const value = body[name];
  const ok = type === 'ts' ? Number.isSafeInteger(value) && value >= 0 : typeof value === type;
  if (!ok) throw new HttpError(400, `"${name}" is missing or of the wrong type`);
  return value;
}

export function createConfirmExchange({ keyText, labels }) {
  const key = confirmKey(keyText, labels.confirm_key);
  const code = (...lines) => confirmCode(key, lines);
  const checks = new Map(); // nonce -> { nonce, payload, mac, state }
  const queue = []; // checks not yet handed to a wait
  const waiters = []; // open waits: { deliver(check) }
  const seen = { hellos: [], waits: [], answers: [] };

  function hello(body) {
    const ts = requireType(body, 'ts', 'ts');
    const enabled = requireType(body, 'enabled', 'boolean');
    const method = requireType(body, 'method', 'string');
    const platform = requireType(body, 'platform', 'string');
    const mac = requireType(body, 'mac', 'string');
    const valid = sameText(mac, code(labels.hello, ts, enabled ? '1' : '0', method, platform));
    push(seen.hellos, { ts, enabled, method, platform, valid, members: Object.keys(body) });
    return valid ? [200, { ok: true }] : [403, { error: 'bad code' }];
  }

  // Resolves to the reply, or to null when the shell went away first.
  function wait(body, onClose) {
    const ts = requireType(body, 'ts', 'ts');
    const mac = requireType(body, 'mac', 'string');
    const valid = sameText(mac, code(labels.wait, ts));
    push(seen.waits, { ts, valid, members: Object.keys(body) });
    if (!valid) return Promise.resolve([403, { error: 'bad code' }]);
    if (queue.length > 0) return Promise.resolve([200, handOut(queue.shift())]);
    return new Promise((resolve) => {
      const waiter = {
        deliver(check) {
          clearTimeout(timer);
          resolve([200, handOut(check)]);
        },
      };
      const leave = (reply) => {
        const at = waiters.indexOf(waiter);
        if (at >= 0) waiters.splice(at, 1);
        clearTimeout(timer);
        resolve(reply);
      };
      const timer = setTimeout(() => leave([200, {}]), WAIT_MS);
      onClose(() => leave(null));
      waiters.push(waiter);
    });
  }

  function handOut(check) {
    check.state = 'delivered';
    return { check: { nonce: check.nonce, payload: check.payload, mac: check.mac } };
  }

  function answer(body) {
    const nonce = requireType(body, 'nonce', 'string');
    const check = checks.get(nonce);
    const entry = { nonce, known: Boolean(check) };
    let valid;
    if ('proof' in body) {
      const method = requireType(body, 'method', 'string');
      const proof = requireType(body, 'proof', 'string');
      entry.method = method;
      valid = Boolean(check) && METHODS.has(method) &&
        sameText(proof, code(labels.proof, check.payload, method));
    } else {
      const outcome = requireType(body, 'outcome', 'string');
      const mac = requireType(body, 'mac', 'string');
      entry.outcome = outcome;
      valid = OUTCOMES.has(outcome) && sameText(mac, code(labels.outcome, nonce, outcome));
    }
    entry.valid = valid;
    entry.members = Object.keys(body);
    push(seen.answers, entry);
    if (check) check.state = 'answered';
    if (!valid) return [403, { error: check ? 'bad code' : 'unknown check' }];
    return [200, { ok: true }];
  }

  // Builds a decision check for the tests. Body members, all optional:
  //   nonce: the check's name in the answer (default: random);
  //   request: members laid over the default request (a null member removes it);
  //   expiresInMs: expiry from now when request.exp is not given (default 120000);
  //   payload: the payload text to use as it is, instead of the encoded request;
  //   mac: the request code to send as it is; tamper: true changes the last digit of the right code;
  //   queue: false builds the check without handing it to a wait.
  function makeCheck(wanted) {
    const nonce = wanted.nonce ?? randomHex(16);
    if (typeof nonce !== 'string' || nonce === '') throw new HttpError(400, '"nonce" must be a non-empty text');
    if (checks.has(nonce)) throw new HttpError(400, 'a check with that nonce exists');
    let payload = wanted.payload;
    if (payload === undefined) {
      if (wanted.request !== undefined && (wanted.request === null || typeof wanted.request !== 'object')) {
        throw new HttpError(400, '"request" must be an object');
      }
      const expiresInMs = wanted.expiresInMs ?? 120_000;
      if (typeof expiresInMs !== 'number') throw new HttpError(400, '"expiresInMs" must be a number');
      const request = {
        v: 1,
        nonce: randomHex(16),
        taskId: 'task-1',
        requestId: 'request-1',
        decision: 'allow-once',
        exp: Date.now() + expiresInMs,
        summary: 'Let the task go on',
      };
      for (const [name, value] of Object.entries(wanted.request ?? {})) {
        if (value === null) delete request[name];
        else request[name] = value;
      }
      payload = Buffer.from(JSON.stringify(request), 'utf8').toString('hex');
    } else if (typeof payload !== 'string') {
      throw new HttpError(400, '"payload" must be a text');
    }
    let mac = wanted.mac ?? code(labels.request, payload);
    if (typeof mac !== 'string') throw new HttpError(400, '"mac" must be a text');
    if (wanted.tamper === true) mac = mac.slice(0, -1) + (mac.endsWith('0') ? '1' : '0');
    const check = { nonce, payload, mac, state: 'queued' };
    if (wanted.queue !== false) {
      checks.set(nonce, check);
      const waiter = waiters.shift();
      if (waiter) waiter.deliver(check);
      else queue.push(check);
    }
    return { nonce, payload, mac };
  }

  function state() {
    return {
      hellos: seen.hellos,
      waits: seen.waits,
      answers: seen.answers,
      checks: [...checks.values()].map(({ nonce, state: s }) => ({ nonce, state: s })),
      openWaits: waiters.length,
    };
  }

  return { hello, wait, answer, makeCheck, state };
}
