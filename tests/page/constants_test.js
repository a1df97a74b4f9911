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

// The string value of a C++ constant `name` in `header`, or null when the
// header is not there (yet).
function cppConst(header, name) {
  const file = path.join(ROOT, header);
  if (!fs.existsSync(file)) return null;
  const m = fs.readFileSync(file, 'utf8').match(new RegExp(`\\b${name}\\s*=\\s*"([^"]*)"`));
  assert.ok(m, `${header} defines ${name}`);
  return m[1];
}

describe('constants shared with the C++ side', () => {
  it('example Worker address equals the settings store\'s', () => {
    const cpp = cppConst('src/config/relay_url.hpp', 'ExampleWorkerURL');
    assert.notEqual(cpp, null, 'src/config/relay_url.hpp exists');
    assert.equal(jsConst('EXAMPLE_WORKER_URL'), cpp);
    // The document's initial placeholder is the same address.
    assert.ok(indexHtml.includes(`placeholder="${cpp}"`));
  });

  it('quick-tunnel domain equals the quick tunnel\'s', (t) => {
    const cpp = cppConst('src/quicktunnel/quick_domain.hpp', 'kQuickTunnelDomain');
    if (cpp === null) {
      t.skip('src/quicktunnel/quick_domain.hpp is not there yet');
      return;
    }
    assert.equal(jsConst('QUICK_TUNNEL_DOMAIN'), cpp);
  });
});
