// The fixed label texts shared with the desktop shell. labels.json is the one source: the shell's build
// reads the same file, so the two sides cannot drift apart.
import fs from 'node:fs';

const file = new URL('../labels.json', import.meta.url);

export const LABEL_NAMES = ['identity', 'launch', 'confirm_key', 'request', 'proof', 'wait', 'hello', 'outcome'];

export function loadLabels() {
  const labels = JSON.parse(fs.readFileSync(file, 'utf8'));
  for (const name of LABEL_NAMES) {
    if (typeof labels[name] !== 'string' || labels[name] === '') {
      throw new Error(`labels.json has no text for "${name}"`);
    }
  }
  return Object.freeze(labels);
}
