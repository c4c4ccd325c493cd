// The label texts are shared with the desktop shell's build; each must have its agreed length and form,
// or every proof and code between the two sides fails.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LABEL_NAMES, loadLabels } from '../lib/labels.mjs';
import { LABELS } from './helpers.mjs';

const EXPECTED = [
  // name, length, form
  ['identity', 21, 'product'],
  ['launch', 19, 'product'],
  ['confirm_key', 29, 'versioned'],
  ['request', 27, 'versioned'],
  ['proof', 23, 'versioned'],
  ['wait', 21, 'versioned'],
  ['hello', 22, 'versioned'],
  ['outcome', 25, 'versioned'],
];

test('labels.json holds exactly the eight labels', () => {
  assert.deepEqual(Object.keys(LABELS).sort(), EXPECTED.map(([name]) => name).sort());
  assert.deepEqual([...LABEL_NAMES].sort(), Object.keys(LABELS).sort());
  assert.deepEqual(loadLabels(), LABELS);
});

for (const [name, length, form] of EXPECTED) {
  test(`label ${name}: ${length} ASCII characters, ${form} form`, () => {
    const text = LABELS[name];
    assert.equal(typeof text, 'string');
    assert.equal(text.length, length);
    assert.match(text, /^[\x20-\x7e]+$/);
    assert.ok(text.startsWith('korvo'), `${text} begins with the product word`);
    if (form === 'versioned') assert.match(text, /^[a-z0-9]+(-[a-z0-9]+)*-v[0-9]+$/);
  });
}

test('no two labels are the same, so no message kind can stand for another', () => {
  assert.equal(new Set(Object.values(LABELS)).size, Object.keys(LABELS).length);
});
