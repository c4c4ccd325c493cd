// Test control: lets the tests drive the two pages and read what the shell did to them. The pages
// long-poll for jobs, run them, and post the results and every callback they receive.
//
// For the tests:
//   POST /test/invoke {"page":"main"|"panel","cmd":NAME,"args":{...}}  the page calls
//        window.__korvoInvoke(NAME, args); answers {"ok":true,"value":V} or {"ok":false,"error":TEXT}
//        ("no page", "no shim", the rejection text, or "the page did not answer in time" after 9.5 s)
//   POST /test/eval {"page":...,"script":TEXT}  indirect eval in the page, a Promise awaited; same answers
//   GET /test/state, DELETE /test/callbacks
// For the pages only:
//   POST /test/loaded {"page","url","launchTokenValid","instance"}; GET /test/next?page=&instance=
//        (a job {"id","kind":"invoke","cmd","args"} or {"id","kind":"eval","script"}, else 204 after 2 s);
//   POST /test/result {"id","ok","value"|"error"}; POST /test/callback {"entries":[{"page","name","args"}]}
import { HttpError } from './http.mjs';

const PAGES = ['main', 'panel'];
const POLL_HOLD_MS = 2_000; // a poll with nothing to do answers 204 after this
const RECENT_MS = 3_000; // a page that has not polled for this long counts as gone
const JOB_TIMEOUT_MS = 9_500; // a job's request always answers within 10 s
const KEEP_CALLBACKS = 10_000;

export function createTestControl() {
  const pages = Object.fromEntries(PAGES.map((name) => [name, {
    instance: null, url: '', launchTokenValid: false, lastSeen: 0, polls: new Set(), jobs: [],
  }]));
  const pending = new Map(); // job id -> { finish(result) }
  let nextJobId = 1;
  let callbacks = [];

  function pageOf(name) {
    if (!PAGES.includes(name)) throw new HttpError(400, '"page" must be "main" or "panel"');
    return pages[name];
  }

  function present(page) {
    return page.instance !== null && (page.polls.size > 0 || Date.now() - page.lastSeen < RECENT_MS);
  }

  function loaded(body) {
    const page = pageOf(body.page);
    if (typeof body.instance !== 'string' || typeof body.url !== 'string') {
      throw new HttpError(400, '"instance" and "url" must be texts');
    }
    page.instance = body.instance;
    page.url = body.url;
    page.launchTokenValid = body.launchTokenValid === true;
    page.lastSeen = Date.now();
    return { ok: true };
  }

  // A page's poll: a job at once when one waits, else a job as soon as one comes, else 204 after 2 s.
  // Resolves to [status, body]; null when the page went away first.
  function next(name, instance, onClose) {
    const page = pageOf(name);
    const current = instance === page.instance;
    if (current) page.lastSeen = Date.now();
    if (current && page.jobs.length > 0) return Promise.resolve([200, page.jobs.shift()]);
    return new Promise((resolve) => {
      const poll = {
        give(job) {
          finish([200, job]);
        },
      };
      const finish = (reply) => {
        clearTimeout(timer);
        if (current) {
          page.polls.delete(poll);
          page.lastSeen = Date.now();
        }
        resolve(reply);
      };
      const timer = setTimeout(() => finish([204, null]), POLL_HOLD_MS);
      onClose(() => finish(null));
      if (current) page.polls.add(poll);
    });
  }

  function dispatch(page, job) {
    const [poll] = page.polls;
    if (poll) poll.give(job);
    else page.jobs.push(job);
  }

  // Resolves to the reply body of /test/invoke or /test/eval.
  function runJob(name, job) {
    const page = pageOf(name);
    if (!present(page)) return Promise.resolve({ ok: false, error: 'no page' });
    const id = nextJobId++;
    const full = { id, ...job };
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        pending.delete(id);
        const at = page.jobs.indexOf(full);
        if (at >= 0) page.jobs.splice(at, 1);
        resolve({ ok: false, error: 'the page did not answer in time' });
      }, JOB_TIMEOUT_MS);
      pending.set(id, {
        finish(result) {
          clearTimeout(timer);
          pending.delete(id);
          resolve(result);
        },
      });
      dispatch(page, full);
    });
  }

  function invoke(body) {
    if (typeof body.cmd !== 'string' || body.cmd === '') throw new HttpError(400, '"cmd" must be a command name');
    const args = body.args ?? {};
    if (args === null || typeof args !== 'object' || Array.isArray(args)) {
      throw new HttpError(400, '"args" must be an object');
    }
    return runJob(body.page, { kind: 'invoke', cmd: body.cmd, args });
  }

  function evaluate(body) {
    if (typeof body.script !== 'string') throw new HttpError(400, '"script" must be a text');
    return runJob(body.page, { kind: 'eval', script: body.script });
  }

  function result(body) {
    const job = pending.get(body.id);
    if (job) {
      job.finish(body.ok === true
        ? { ok: true, value: body.value === undefined ? null : body.value }
        : { ok: false, error: typeof body.error === 'string' ? body.error : String(body.error) });
    }
    return { ok: true };
  }

  function callback(body) {
    if (!Array.isArray(body.entries)) throw new HttpError(400, '"entries" must be a list');
    for (const entry of body.entries) {
      if (!entry || !PAGES.includes(entry.page) || typeof entry.name !== 'string' || !Array.isArray(entry.args)) {
        throw new HttpError(400, 'each entry needs "page", "name" and "args"');
      }
    }
    for (const { page, name, args } of body.entries) callbacks.push({ page, name, args });
    if (callbacks.length > KEEP_CALLBACKS) callbacks = callbacks.slice(-KEEP_CALLBACKS);
    return { ok: true };
  }

  function clearCallbacks() {
    callbacks = [];
    return { ok: true };
  }

  function pagesState() {
    return Object.fromEntries(PAGES.map((name) => {
      const page = pages[name];
      return [name, { loaded: present(page), url: page.url, launchTokenValid: page.launchTokenValid }];
    }));
  }

  return {
    loaded, next, invoke, evaluate, result, callback, clearCallbacks,
    state: () => ({ ...pagesState(), callbacks }),
  };
}
