// Shared script of the stand-in Studio's two pages. It defines every callback the desktop shell calls in
// the page's window and, when the server turned test control on, reports each call to the server and runs
// the jobs the tests send (a command through the shell's page shim, or a script).
(function () {
  'use strict';

  const body = document.body;
  const page = body.getAttribute('data-page');
  const testControl = body.getAttribute('data-test-control') === '1';
  const launchTokenValid = body.getAttribute('data-launch-token') === 'valid';
  const instance = Math.random().toString(16).slice(2) + Date.now().toString(16);

  function post(path, value) {
    const text = typeof value === 'string' ? value : JSON.stringify(value);
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: text,
      cache: 'no-store',
      // A small result or callback still arrives when the page navigates away right after; browsers
      // refuse keepalive bodies over 64 KiB.
      keepalive: text.length < 60000,
    }).then((reply) => {
      if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
      return reply;
    });
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // Callbacks go to the server in the order received, several at a time when they come quickly.
  let outbox = [];
  let sending = false;
  function record(name, args) {
    if (!testControl) return;
    outbox.push({ page, name, args });
    flush();
  }
  function flush() {
    if (sending || outbox.length === 0) return;
    sending = true;
    const entries = outbox;
    outbox = [];
    post('/test/callback', { entries }).catch(() => {}).then(() => {
      sending = false;
      flush();
    });
  }

  function callback(name) {
    return function () {
      record(name, Array.from(arguments));
    };
  }

  // The shell sets these two by plain assignment.
  function observedFlag(name) {
    let value;
    Object.defineProperty(window, name, {
      configurable: true,
      enumerable: true,
      get() {
        return value;
      },
      set(next) {
        value = next;
        record(name, [next]);
      },
    });
  }

  const callbacks = {
    main: ['korvoDesktopAction', 'korvoPairPhone', 'korvoCloseWhileRecording', 'korvoVoiceHeard', 'korvoOpenTask',
      'korvoToastDecision'],
    panel: ['korvoPanelShown', 'korvoPanelShortcut'],
  };
  for (const name of callbacks[page] || []) window[name] = callback(name);
  if (page === 'main') {
    observedFlag('korvoDesktopHidden');
    observedFlag('korvoDesktopFocused');
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    try {
      const text = JSON.stringify(err);
      if (text !== undefined) return text;
    } catch (ignored) {
      // fall through
    }
    return String(err);
  }

  async function run(job) {
    try {
      let value;
      if (job.kind === 'invoke') {
        if (typeof window.__korvoInvoke !== 'function') return { ok: false, error: 'no shim' };
        value = await window.__korvoInvoke(job.cmd, job.args);
      } else {
        value = await (0, eval)(job.script);
      }
      return { ok: true, value: value === undefined ? null : value };
    } catch (err) {
      return { ok: false, error: errorText(err) };
    }
  }

  async function answer(job) {
    const result = await run(job);
    let text;
    try {
      text = JSON.stringify({ id: job.id, ...result });
    } catch (err) {
      text = JSON.stringify({ id: job.id, ok: false, error: `the result is not JSON: ${errorText(err)}` });
    }
    await post('/test/result', text).catch(() => {});
  }

  async function serve() {
    for (;;) {
      try {
        await post('/test/loaded', { page, url: location.href, launchTokenValid, instance });
        break;
      } catch (ignored) {
        await sleep(500);
      }
    }
    const next = `/test/next?page=${encodeURIComponent(page)}&instance=${instance}`;
    for (;;) {
      let reply;
      try {
        reply = await fetch(next, { cache: 'no-store' });
      } catch (ignored) {
        await sleep(500);
        continue;
      }
      if (reply.status === 200) {
        let job = null;
        try {
          job = await reply.json();
        } catch (ignored) {
          // a damaged job is dropped; its request times out
        }
        if (job) answer(job); // jobs run side by side; polling goes on at once
      } else if (reply.status !== 204) {
        await sleep(500);
      }
    }
  }

  if (testControl) serve();
})();
