// The stand-in must find the same data folder as the desktop shell, or the shell never sees its
// identity file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { resolveDataDir } from '../lib/data-folder.mjs';
import { get, startStandin } from './helpers.mjs';

const SHARED = '/p/.local/share/tandrelwick';
const cases = [
  // name, environment, regular files that exist, expected folder
  ['QRV_DATA_DIR absolute wins over everything', { QRV_DATA_DIR: '/d', HOME: '/h', LOCALAPPDATA: '/l' }, [], '/d'],
  ['QRV_DATA_DIR relative joins the working folder', { QRV_DATA_DIR: 'data', HOME: '/h' }, [], '/work/here/data'],
  ['QRV_DATA_DIR empty counts as unset', { QRV_DATA_DIR: '', HOME: '/h', LOCALAPPDATA: '/l' }, [], '/l/Tandrelwick'],
  ['no profile at all', { LOCALAPPDATA: '/l' }, [], null],
  ['USERPROFILE before HOME', { USERPROFILE: '/p', HOME: '/h', LOCALAPPDATA: '' }, [], '/p/AppData/Local/Tandrelwick'],
  ['shared folder with state.json', { USERPROFILE: '/p', LOCALAPPDATA: '/l' }, [`${SHARED}/state.json`], SHARED],
  ['shared folder with settings.json', { USERPROFILE: '/p', LOCALAPPDATA: '/l' }, [`${SHARED}/settings.json`], SHARED],
  ['shared folder with neither file', { USERPROFILE: '/p', LOCALAPPDATA: '/l' }, [`${SHARED}/other.json`], '/l/Tandrelwick'],
  ['LOCALAPPDATA set', { HOME: '/h', LOCALAPPDATA: '/l', XDG_DATA_HOME: '/x' }, [], '/l/Tandrelwick'],
  ['LOCALAPPDATA empty: folder in the profile', { HOME: '/h', LOCALAPPDATA: '', XDG_DATA_HOME: '/x' }, [], '/h/AppData/Local/Tandrelwick'],
  ['LOCALAPPDATA unset: XDG_DATA_HOME', { HOME: '/h', XDG_DATA_HOME: '/x' }, [], '/x/Tandrelwick'],
  ['LOCALAPPDATA unset, XDG_DATA_HOME empty: HOME/.local/share', { HOME: '/h', XDG_DATA_HOME: '' }, [], '/h/.local/share/Tandrelwick'],
  ['LOCALAPPDATA unset, no HOME: folder in USERPROFILE', { USERPROFILE: '/p' }, [], '/p/AppData/Local/Tandrelwick'],
  ['a profile ending in a separator gets no double one', { HOME: '/h/' }, [], '/h/.local/share/Tandrelwick'],
];

test('data folder rule', async (t) => {
  for (const [name, env, files, expected] of cases) {
    await t.test(name, () => {
      const isFile = (p) => files.includes(p);
      assert.equal(resolveDataDir(env, { cwd: () => '/work/here', isFile }), expected);
    });
  }
});

test('a relative QRV_DATA_DIR with an unreadable working folder gives no folder', () => {
  const cwd = () => {
    throw new Error('ENOENT');
  };
  assert.equal(resolveDataDir({ QRV_DATA_DIR: 'data', HOME: '/h' }, { cwd }), null);
});

test('a folder named state.json does not choose the shared folder', (t) => {
  const home = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'korvo-folder-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const shared = path.join(home, '.local', 'share', 'tandrelwick');
  fs.mkdirSync(path.join(shared, 'state.json'), { recursive: true });
  assert.equal(resolveDataDir({ HOME: home, LOCALAPPDATA: '/l' }), '/l/Tandrelwick');
  fs.writeFileSync(path.join(shared, 'settings.json'), '{}');
  assert.equal(resolveDataDir({ HOME: home, LOCALAPPDATA: '/l' }), shared);
});

test('the running stand-in writes its identity file where the rule points', async (t) => {
  const s = await startStandin(t, { env: { QRV_DATA_DIR: undefined, XDG_DATA_HOME: undefined } });
  const expected = path.join(s.home, '.local', 'share', 'Tandrelwick', 'studio-identity', `${s.port}.json`);
  assert.ok(fs.existsSync(expected), `identity file at ${expected}`);
  assert.ok(s.stdout().includes(`Data folder: ${path.join(s.home, '.local', 'share', 'Tandrelwick')}`));
  assert.equal((await get(s.port, '/api/meetings/capture/live')).status, 200);
});

test('without QRV_DATA_DIR, USERPROFILE or HOME the stand-in stops with code 1', async (t) => {
  const s = await startStandin(t, { env: { QRV_DATA_DIR: undefined, HOME: undefined } });
  const { code } = await s.exited;
  assert.equal(code, 1);
  assert.match(s.stderr(), /data folder/);
});
