// The page and the C++ side must agree on two values: the quick-tunnel domain
// (the temporary relay's health URL and its cleanup step) and the example
// Worker address. Read both from the sources, no browser needed.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');

const ROOT = path.resolve(__dirname, '../..');
const appJs = fs.readFileSync(path.join(ROOT, 'app/dist/app.js'), 'utf8');
const indexHtml = fs.readFileSync(path.join(ROOT, 'app/dist/index.html'), 'utf8');

function jsConst(name) {
  const m = appJs.match(new RegExp(`^const ${name} = '([^']*)';$`, 'm'));
  assert.ok(m, `app.js defines ${name}`);
  return m[1];
}

// Every definition of the C++ string constant `name` under src/, as
// [file, value] pairs.
function cppDefinitions(name) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (/\.(hpp|h|cpp)$/.test(entry.name)) {
        const re = new RegExp(`\\b${name}\\s*=\\s*"([^"]*)"`, 'g');
        for (const m of fs.readFileSync(file, 'utf8').matchAll(re)) found.push([path.relative(ROOT, file), m[1]]);
      }
    }
  };
  walk(path.join(ROOT, 'src'));
  return found;
}

describe('constants shared with the C++ side', () => {
  it('example Worker address equals the settings store\'s', () => {
    const defs = cppDefinitions('ExampleWorkerURL');
    assert.ok(defs.length > 0, 'the C++ side defines ExampleWorkerURL');
    for (const [file, value] of defs) assert.equal(jsConst('EXAMPLE_WORKER_URL'), value, file);
    // The document's initial placeholder is the same address.
    assert.ok(indexHtml.includes(`placeholder="${defs[0][1]}"`));
  });

  it('quick-tunnel domain equals the C++ side\'s', (t) => {
    const defs = cppDefinitions('kQuickTunnelDomain');
    if (defs.length === 0) {
      t.skip('the C++ side does not define kQuickTunnelDomain yet');
      return;
    }
    for (const [file, value] of defs) assert.equal(jsConst('QUICK_TUNNEL_DOMAIN'), value, file);
  });
});
