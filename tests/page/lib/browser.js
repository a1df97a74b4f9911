// Starts Debian's Chromium headless for the page tests. As root Chromium
// refuses its sandbox, so it runs without one; nothing but our own page and
// its loopback API is loaded into it.
'use strict';

const fs = require('node:fs');
const { chromium } = require('playwright-core');

function chromiumPath() {
  const candidates = [process.env.VELOWAY_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];
  return candidates.find((p) => p && fs.existsSync(p)) || null;
}

async function launchBrowser() {
  const executablePath = chromiumPath();
  if (!executablePath) throw new Error('Chromium not found (install the Debian package "chromium")');
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-extensions'],
  });
}

module.exports = { launchBrowser, chromiumPath };
