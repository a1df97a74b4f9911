// Runs the page's browser tests in one process with one shared Chromium.
//   node run.js [--devserver PATH] [--relay PATH] [--microsocks PATH] [--shots DIR]
//               [--only NAME,...] [--skip NAME,...]
// Without --devserver the tests against a real session are skipped; every
// other test answers the page's API calls itself. Screenshots of every view
// go to --shots (default: a folder under the system's temporary folder).
'use strict';

const os = require('node:os');
const path = require('node:path');
const { describe, before, after } = require('node:test');

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : '';
}

const settings = {
  devserver: option('--devserver') || process.env.VELOWAY_DEVSERVER || '',
  relay: option('--relay') || process.env.VELOWAY_RELAY || '',
  microsocks: option('--microsocks') || '/usr/bin/microsocks',
  shots: option('--shots') || path.join(os.tmpdir(), 'veloway-page-shots'),
  only: option('--only'),
  skip: option('--skip'),
};
module.exports = settings;

let playwright;
try {
  playwright = require('playwright-core');
} catch (_) {
  console.error('page tests: playwright-core is not installed; run scripts/setup.sh');
  process.exit(77);
}
const { launchBrowser, chromiumPath } = require('./lib/browser');
if (!chromiumPath()) {
  console.error('page tests: Chromium is not installed; run scripts/setup.sh');
  process.exit(77);
}

const fs = require('node:fs');
const files = ['constants_test', 'i18n_test', 'idle_test', 'session_test', 'truth_test', 'exit_control_test', 'layout_test', 'real_session_test'].filter((f) =>
  fs.existsSync(path.join(__dirname, f + '.js')),
);

describe('page', () => {
  const shared = require('./lib/shared');
  before(async () => {
    shared.browser = await launchBrowser();
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
  });
  const named = (list, f) => list.split(',').some((n) => f === n || f === n + '_test');
  for (const f of files) {
    if (settings.only && !named(settings.only, f)) continue;
    if (settings.skip && named(settings.skip, f)) continue;
    require('./' + f);
  }
});
