// The pages' shared script, run against the real server in a small stand-in for a browser window: the
// callbacks the shell calls are recorded in order, and test-control jobs reach the page shim.
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { after, before, describe, test } from 'node:test';
import { del, eventually, get, nonce, hmacHex, LABELS, post, startStandin } from './helpers.mjs';

// Loads the page at `where` as a window would: the served HTML's body attributes, then the served script.
async function openPage(port, where) {
  const html = (await get(port, where)).body;
  const attrs = Object.fromEntries([...html.matchAll(/\s(data-[a-z-]+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));
  const script = (await get(port, '/page.js')).body;
  const base = `http://127.0.0.1:${port}`;
  const requests = [];
  let closed = false;
  const window = {
    setTimeout, clearTimeout, console,
    document: { body: { getAttribute: (name) => attrs[name] ?? null } },
    location: { href: base + where },
    fetch: (url, options) => {
      if (closed) return new Promise(() => {});
      requests.push(String(url));
      return fetch(new URL(url, base), options);
    },
  };
  window.window = window;
  vm.createContext(window);
  vm.runInContext(script, window);
  return {
    window,
    requests,
    // What the shell does: evaluate a script text in the page.
    run: (text) => vm.runInContext(text, window),
    close: () => {
      closed = true;
    },
  };
}

describe('pages under test control', () => {
  let s;
  let main;
  let panel;
  let token;
  const cleanups = [];
  const state = async () => (await get(s.port, '/test/state')).json;

  before(async () => {
    s = await startStandin({ after: (fn) => cleanups.push(fn) });
    const n = nonce();
    token = (await get(s.port, `/api/identity/launch?nonce=${n}&proof=${hmacHex(s.key(), `${LABELS.launch}\n${n}`)}`)).json.launch;
    main = await openPage(s.port, `/?launch=${token}`);
    panel = await openPage(s.port, '/panel');
    await eventually(async () => {
      const st = await state();
      return st.main.loaded && st.panel.loaded;
    }, { what: 'both pages to report loaded' });
  });
  after(() => {
    main.close();
    panel.close();
    cleanups.forEach((fn) => fn());
  });

  test('the state shows both pages loaded, with their address and token result', async () => {
    const st = await state();
    assert.deepEqual(st.main, { loaded: true, url: `http://127.0.0.1:${s.port}/?launch=${token}`, launchTokenValid: true });
    assert.deepEqual(st.panel, { loaded: true, url: `http://127.0.0.1:${s.port}/panel`, launchTokenValid: false });
  });

  test('each window defines exactly its own callbacks', () => {
    const defined = (w) => Object.keys(w).filter((name) => name.startsWith('korvo')).sort();
    assert.deepEqual(defined(main.window), ['korvoCloseWhileRecording', 'korvoDesktopAction', 'korvoDesktopFocused',
      'korvoDesktopHidden', 'korvoOpenTask', 'korvoPairPhone', 'korvoToastDecision', 'korvoVoiceHeard']);
    assert.deepEqual(defined(panel.window), ['korvoPanelShortcut', 'korvoPanelShown']);
    assert.equal(main.run('typeof window.korvoStatus'), 'undefined');
  });

  test('the shell\'s scripts are recorded in the order they ran, with their arguments', async () => {
    await del(s.port, '/test/callbacks');
    const voice = { kind: 'partial', text: 'hello "there"\n' };
    const shortcut = { accelerator: 'Ctrl+Shift+K', ok: true };
    // The script texts exactly as the shell writes them.
    main.run('window.korvoDesktopHidden=true');
    main.run('window.korvoDesktopFocused=false');
    main.run('window.korvoDesktopAction&&window.korvoDesktopAction("quick")');
    main.run("if(window.korvoPairPhone){window.korvoPairPhone()}else{location.hash='pair-phone'}");
    panel.run('window.korvoPanelShown&&window.korvoPanelShown()');
    main.run('window.korvoCloseWhileRecording && window.korvoCloseWhileRecording()');
    main.run(`window.korvoVoiceHeard&&window.korvoVoiceHeard(${JSON.stringify(voice)})`);
    main.run('window.korvoDesktopHidden=false');
    main.run('window.korvoOpenTask&&window.korvoOpenTask("task-7")');
    main.run('window.korvoToastDecision&&window.korvoToastDecision("task-7","req-2","allow-once")');
    panel.run(`window.korvoPanelShortcut&&window.korvoPanelShortcut(${JSON.stringify(shortcut)})`);
    main.run('window.korvoStatus && window.korvoStatus("Starting", false)'); // no such callback here: no effect
    const expected = [
      ['main', 'korvoDesktopHidden', [true]],
      ['main', 'korvoDesktopFocused', [false]],
      ['main', 'korvoDesktopAction', ['quick']],
      ['main', 'korvoPairPhone', []],
      ['panel', 'korvoPanelShown', []],
      ['main', 'korvoCloseWhileRecording', []],
      ['main', 'korvoVoiceHeard', [voice]],
      ['main', 'korvoDesktopHidden', [false]],
      ['main', 'korvoOpenTask', ['task-7']],
      ['main', 'korvoToastDecision', ['task-7', 'req-2', 'allow-once']],
      ['panel', 'korvoPanelShortcut', [shortcut]],
    ].map(([page, name, args]) => ({ page, name, args }));
    const byPage = (list, page) => list.filter((c) => c.page === page);
    const got = await eventually(async () => {
      const { callbacks } = await state();
      return callbacks.length >= expected.length && callbacks;
    }, { what: 'the callbacks' });
    // Each page keeps its own order; the two pages post independently of each other.
    assert.deepEqual(byPage(got, 'main'), byPage(expected, 'main'));
    assert.deepEqual(byPage(got, 'panel'), byPage(expected, 'panel'));
    assert.equal(main.run('window.korvoDesktopHidden'), false, 'the flag keeps the value assigned');
  });

  test('invoke goes through the page shim and brings back its value or its rejection text', async (t) => {
    const invoke = (page, cmd, args) => post(s.port, '/test/invoke', { page, cmd, args }).then((r) => r.json);
    await t.test('no shim', async () => {
      assert.deepEqual(await invoke('main', 'korvo_confirm_state', {}), { ok: false, error: 'no shim' });
    });
    main.run(`window.__korvoInvoke = (name, args) => name === 'korvo_echo'
      ? Promise.resolve({ name, args })
      : name === 'korvo_nothing' ? Promise.resolve(undefined)
      : Promise.reject('Command ' + name + ' not found')`);
    await t.test('resolved value', async () => {
      assert.deepEqual(await invoke('main', 'korvo_echo', { a: [1, 'two'] }),
        { ok: true, value: { name: 'korvo_echo', args: { a: [1, 'two'] } } });
    });
    await t.test('no value is null', async () => {
      assert.deepEqual(await invoke('main', 'korvo_nothing', {}), { ok: true, value: null });
    });
    await t.test('rejection text', async () => {
      assert.deepEqual(await invoke('main', 'korvo_missing', {}), { ok: false, error: 'Command korvo_missing not found' });
    });
    await t.test('the other page has no shim of its own', async () => {
      assert.deepEqual(await invoke('panel', 'korvo_echo', {}), { ok: false, error: 'no shim' });
    });
  });

  test('eval runs a script in the page and awaits its result', async (t) => {
    const evaluate = (script) => post(s.port, '/test/eval', { page: 'main', script }).then((r) => r.json);
    for (const [name, script, expected] of [
      ['a value', '1 + 2', { ok: true, value: 3 }],
      ['the page\'s globals', 'typeof window.korvoOpenTask', { ok: true, value: 'function' }],
      ['a promise', 'new Promise((resolve) => setTimeout(() => resolve({ done: true }), 50))', { ok: true, value: { done: true } }],
      ['a thrown error', 'throw new TypeError("bad thing")', { ok: false, error: 'bad thing' }],
      ['a rejected promise', 'Promise.reject(new Error("later"))', { ok: false, error: 'later' }],
      ['a syntax error', '1 +', { ok: false, error: 'Unexpected end of input' }],
    ]) {
      await t.test(name, async () => assert.deepEqual(await evaluate(script), expected));
    }
    await t.test('jobs run side by side', async () => {
      const slow = evaluate('new Promise((resolve) => setTimeout(() => resolve("slow"), 800))');
      const started = Date.now();
      assert.deepEqual(await evaluate('"quick"'), { ok: true, value: 'quick' });
      assert.ok(Date.now() - started < 600, 'the quick job did not wait for the slow one');
      assert.deepEqual(await slow, { ok: true, value: 'slow' });
    });
  });
});

test('without test control a page makes no requests at all', async (t) => {
  const s = await startStandin(t, { env: { STUDIO_STANDIN_TEST: undefined } });
  const page = await openPage(s.port, '/');
  t.after(() => page.close());
  page.run('window.korvoDesktopHidden=true');
  page.run('window.korvoOpenTask&&window.korvoOpenTask("t")');
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(page.requests, []);
  assert.match((await get(s.port, '/')).body, /Opened without a launch token/);
});
