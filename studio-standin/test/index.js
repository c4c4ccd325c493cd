// `node --test studio-standin/test/` hands this folder to Node as a module path, which resolves to this
// file; it loads every *.test.mjs here so that command runs the whole suite.
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

(async () => {
  const files = fs.readdirSync(__dirname).filter((name) => name.endsWith('.test.mjs')).sort();
  for (const name of files) await import(pathToFileURL(path.join(__dirname, name)).href);
})();
