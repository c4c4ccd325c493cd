// Files that must never be seen half-written: written under a temporary name beside the target, then
// renamed over it.
import fs from 'node:fs';
import path from 'node:path';
import { randomHex } from './crypto.mjs';

export function writeFileAtomic(file, text, mode = 0o600) {
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${randomHex(4)}.tmp`);
  try {
    const fd = fs.openSync(tmp, 'wx', mode);
    try {
      fs.fchmodSync(fd, mode);
      fs.writeSync(fd, text);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (err) {
    try {
      fs.unlinkSync(tmp);
    } catch {
      // nothing was left behind
    }
    throw err;
  }
}

export function identityText(port, key) {
  return JSON.stringify({ product: 'korvo-studio', port, key });
}

// Writes <data>/studio-identity/<port>.json. Returns a function that puts back what was there before, for
// when the port then turns out to be taken by another program.
export function installIdentity(dataDir, port, key) {
  const dir = path.join(dataDir, 'studio-identity');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  try {
    fs.chmodSync(dir, 0o700);
  } catch {
    // a folder we cannot change keeps its mode; the file itself is still 0600
  }
  const file = path.join(dir, `${port}.json`);
  let previous = null;
  try {
    previous = fs.readFileSync(file);
  } catch {
    previous = null;
  }
  writeFileAtomic(file, identityText(port, key), 0o600);
  return {
    file,
    restore() {
      try {
        if (previous === null) fs.unlinkSync(file);
        else writeFileAtomic(file, previous, 0o600);
      } catch {
        // best effort: the start is failing anyway
      }
    },
  };
}
