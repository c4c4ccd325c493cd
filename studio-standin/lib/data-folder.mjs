// The Studio data folder, found by the same rule as the desktop shell's Linux build. `env` is a plain
// object of variables (a missing member is an unset variable); the working folder and the file test are
// passed in so the rule can be checked without touching the real machine.
import fs from 'node:fs';

// Joins the way the shell's path type does: an empty base gives the relative part alone, and a base that
// already ends in a separator gets no second one.
export function joinPath(base, ...parts) {
  let out = base;
  for (const part of parts) {
    if (out === '') out = part;
    else if (out.endsWith('/')) out += part;
    else out += `/${part}`;
  }
  return out;
}

export function isRegularFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// LOCALAPPDATA when set (even empty); else the XDG data folder, or ~/.local/share; '' when none applies.
function localAppData(env) {
  if (env.LOCALAPPDATA !== undefined) return env.LOCALAPPDATA;
  if (env.XDG_DATA_HOME) return env.XDG_DATA_HOME;
  if (env.HOME) return joinPath(env.HOME, '.local', 'share');
  return '';
}

// Returns the folder, or null when it cannot be found.
export function resolveDataDir(env, { cwd = () => process.cwd(), isFile = isRegularFile } = {}) {
  const dir = env.QRV_DATA_DIR;
  if (dir !== undefined && dir !== '') {
    if (dir.startsWith('/')) return dir;
    let here;
    try {
      here = cwd();
    } catch {
      return null;
    }
    return joinPath(here, dir);
  }
  const profile = env.USERPROFILE !== undefined ? env.USERPROFILE : env.HOME;
  if (profile === undefined) return null;
  const shared = joinPath(profile, '.local', 'share', 'tandrelwick');
  if (isFile(joinPath(shared, 'state.json')) || isFile(joinPath(shared, 'settings.json'))) return shared;
  const local = localAppData(env);
  if (local !== '') return joinPath(local, 'Tandrelwick');
  return joinPath(profile, 'AppData', 'Local', 'Tandrelwick');
}
