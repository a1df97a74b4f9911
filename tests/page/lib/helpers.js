// Small waits and reads on the page under test. Every wait has a deadline and
// polls the page's own state; none sleeps for a fixed time.
'use strict';

const WAIT_MS = 10000;

// Waits until fn(arg), run in the page, returns a truthy value; returns it.
async function until(page, fn, arg, timeout = WAIT_MS) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  return handle.jsonValue();
}

// Waits until the element's text is exactly `want`.
async function untilText(page, selector, want, timeout = WAIT_MS) {
  try {
    await page.waitForFunction(
      ([sel, w]) => {
        const el = document.querySelector(sel);
        return el && el.textContent === w;
      },
      [selector, want],
      { timeout, polling: 50 },
    );
  } catch (err) {
    const got = await page.evaluate((sel) => document.querySelector(sel)?.textContent, selector);
    throw new Error(`${selector}: wanted ${JSON.stringify(want)}, have ${JSON.stringify(got)}`);
  }
}

function text(page, selector) {
  return page.evaluate((sel) => document.querySelector(sel).textContent, selector);
}

function classes(page, selector) {
  return page.evaluate((sel) => document.querySelector(sel).className, selector);
}

function isHidden(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    return el.classList.contains('hidden') || getComputedStyle(el).display === 'none';
  }, selector);
}

// Lets the page run its pending polls: resolves after `n` further calls to
// GET /session have been answered by the fake.
async function afterPolls(fake, n = 1) {
  const seen = fake.callsTo('GET /session').length;
  await fake.waitForCall('GET /session', seen + n + 1);
}

module.exports = { until, untilText, text, classes, isHidden, afterPolls, WAIT_MS };
