// The decision-confirmation exchange: every code the shell sends is checked with the key derived from
// the identity key, and checks queued through test control reach the shell's wait correctly signed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, get, hmacHex, LABELS, post, startStandin } from './helpers.mjs';

describe('confirmation exchange', () => {
  let s;
  let ck; // the derived 32-byte key
  const code = (...lines) => hmacHex(ck, lines.join('\n'));
  const state = async () => (await get(s.port, '/test/state')).json.confirm;
  const cleanups = [];

  before(async () => {
    s = await startStandin({ after: (fn) => cleanups.push(fn) });
    ck = Buffer.from(hmacHex(s.key(), LABELS.confirm_key), 'hex');
  });
  after(() => cleanups.forEach((fn) => fn()));

  test('hello codes', async (t) => {
    const ts = 1765000000123;
    const good = code(LABELS.hello, ts, '1', 'password', 'windows');
    const cases = [
      // name, body, status
      ['valid', { enabled: true, mac: good, method: 'password', platform: 'windows', ts }, 200],
      ['valid while off', { enabled: false, mac: code(LABELS.hello, ts, '0', 'hello', 'windows'), method: 'hello', platform: 'windows', ts }, 200],
      ['enabled does not match its code', { enabled: false, mac: good, method: 'password', platform: 'windows', ts }, 403],
      ['another ts', { enabled: true, mac: good, method: 'password', platform: 'windows', ts: ts + 1 }, 403],
      ['upper-case code', { enabled: true, mac: good.toUpperCase(), method: 'password', platform: 'windows', ts }, 403],
      ['keyed with the identity key itself', { enabled: true, mac: hmacHex(s.key(), [LABELS.hello, ts, '1', 'password', 'windows'].join('\n')), method: 'password', platform: 'windows', ts }, 403],
      ['ts as text', { enabled: true, mac: good, method: 'password', platform: 'windows', ts: String(ts) }, 400],
      ['enabled missing', { mac: good, method: 'password', platform: 'windows', ts }, 400],
    ];
    for (const [name, body, status] of cases) {
      await t.test(name, async () => {
        assert.equal((await post(s.port, '/api/desktop-confirm/hello', body)).status, status);
      });
    }
    const hellos = (await state()).hellos;
    assert.deepEqual(hellos.map((h) => h.valid), [true, true, false, false, false, false]);
    assert.deepEqual(hellos[0], { ts, enabled: true, method: 'password', platform: 'windows', valid: true,
      members: ['enabled', 'mac', 'method', 'platform', 'ts'] });
  });

  test('a wait with a bad code is refused at once', async () => {
    const ts = Date.now();
    const reply = await post(s.port, '/api/desktop-confirm/wait', { mac: code(LABELS.wait, ts + 1), ts });
    assert.equal(reply.status, 403);
    assert.equal((await state()).waits.at(-1).valid, false);
  });

  test('a queued check is handed to the next wait, signed over its payload', async () => {
    const made = (await post(s.port, '/test/confirm-check', { nonce: 'check-a' })).json;
    assert.equal(made.ok, true);
    const ts = Date.now();
    const reply = await post(s.port, '/api/desktop-confirm/wait', { mac: code(LABELS.wait, ts), ts });
    assert.equal(reply.status, 200);
    const { check } = reply.json;
    assert.deepEqual(Object.keys(check).sort(), ['mac', 'nonce', 'payload']);
    assert.equal(check.nonce, 'check-a');
    assert.equal(check.payload, made.payload);
    assert.match(check.payload, /^([0-9a-f]{2})+$/);
    assert.equal(check.mac, code(LABELS.request, check.payload));
    const request = JSON.parse(Buffer.from(check.payload, 'hex').toString('utf8'));
    assert.equal(request.v, 1);
    assert.equal(request.decision, 'allow-once');
    assert.ok(request.exp > Date.now() && request.exp <= Date.now() + 600000);
    for (const name of ['nonce', 'taskId', 'requestId', 'summary']) assert.equal(typeof request[name], 'string');
    const confirm = await state();
    assert.deepEqual(confirm.waits.at(-1), { ts, valid: true, members: ['mac', 'ts'] });
    assert.equal(confirm.checks.find((c) => c.nonce === 'check-a').state, 'delivered');
  });

  test('a check queued while a wait is open answers that wait', async () => {
    const ts = Date.now();
    const waiting = post(s.port, '/api/desktop-confirm/wait', { mac: code(LABELS.wait, ts), ts });
    await eventually(async () => (await state()).openWaits === 1, { what: 'the open wait' });
    await post(s.port, '/test/confirm-check', { nonce: 'check-b', tamper: true, request: { decision: 'deny', summary: null } });
    const { check } = (await waiting).json;
    assert.equal(check.nonce, 'check-b');
    const right = code(LABELS.request, check.payload);
    assert.notEqual(check.mac, right);
    assert.equal(check.mac.slice(0, 63), right.slice(0, 63), 'only the last digit differs');
    const request = JSON.parse(Buffer.from(check.payload, 'hex').toString('utf8'));
    assert.equal(request.decision, 'deny');
    assert.ok(!('summary' in request));
    assert.equal((await state()).openWaits, 0);
  });

  test('a check can be built without queuing it, with a payload and code given as they are', async () => {
    const made = (await post(s.port, '/test/confirm-check', { payload: 'ABCD', mac: 'x', queue: false })).json;
    assert.deepEqual(made, { ok: true, nonce: made.nonce, payload: 'ABCD', mac: 'x' });
    assert.ok(!(await state()).checks.some((c) => c.nonce === made.nonce));
    assert.equal((await post(s.port, '/test/confirm-check', { request: 'x' })).status, 400);
  });

  test('answers: proofs and outcome codes', async (t) => {
    const made = (await post(s.port, '/test/confirm-check', { nonce: 'check-c' })).json;
    const ts = Date.now();
    await post(s.port, '/api/desktop-confirm/wait', { mac: code(LABELS.wait, ts), ts });
    const proof = (method) => code(LABELS.proof, made.payload, method);
    const outcome = (nonce, word) => code(LABELS.outcome, nonce, word);
    const cases = [
      // name, body, status
      ['proof with its method', { method: 'password', nonce: 'check-c', proof: proof('password') }, 200],
      ['proof made for another method', { method: 'hello', nonce: 'check-c', proof: proof('password') }, 403],
      ['method word outside the three', { method: 'pin', nonce: 'check-c', proof: proof('pin') }, 403],
      ['proof over another payload', { method: 'none', nonce: 'check-c', proof: code(LABELS.proof, 'abcd', 'none') }, 403],
      ['proof for a check never made', { method: 'none', nonce: 'nobody', proof: proof('none') }, 403],
      ['outcome failed', { mac: outcome('check-c', 'failed'), nonce: 'check-c', outcome: 'failed' }, 200],
      ['outcome cancelled', { mac: outcome('check-c', 'cancelled'), nonce: 'check-c', outcome: 'cancelled' }, 200],
      ['outcome code of the other word', { mac: outcome('check-c', 'cancelled'), nonce: 'check-c', outcome: 'failed' }, 403],
      ['outcome code of another check', { mac: outcome('check-a', 'failed'), nonce: 'check-c', outcome: 'failed' }, 403],
      ['outcome without its code', { nonce: 'check-c', outcome: 'failed' }, 400],
    ];
    const before = (await state()).answers.length;
    for (const [name, body, status] of cases) {
      await t.test(name, async () => {
        assert.equal((await post(s.port, '/api/desktop-confirm/answer', body)).status, status);
      });
    }
    const confirm = await state();
    const answers = confirm.answers.slice(before);
    assert.deepEqual(answers.map((a) => a.valid), [true, false, false, false, false, true, true, false, false]);
    assert.deepEqual(answers[0], { nonce: 'check-c', known: true, method: 'password', valid: true,
      members: ['method', 'nonce', 'proof'] });
    assert.deepEqual(answers[5], { nonce: 'check-c', known: true, outcome: 'failed', valid: true,
      members: ['mac', 'nonce', 'outcome'] });
    assert.equal(answers[4].known, false);
    assert.equal(confirm.checks.find((c) => c.nonce === 'check-c').state, 'answered');
  });
});
