// One program's page in Chromium, driven like a person would, with a
// description of what it shows for every failure: the active view, the top
// bar, the session card, the note box, the ended view and the alerts.
import { waitFor } from './wait.mjs';

// What the page shows, as text.
function snapshot() {
  const text = (id) => document.getElementById(id)?.textContent.trim() ?? '(none)';
  const shown = (id) => {
    const el = document.getElementById(id);
    return !!el && !el.classList.contains('hidden') && el.offsetParent !== null;
  };
  const view = document.querySelector('.view.active')?.id || '(no active view)';
  const lines = [`view: ${view}`, `top bar: ${text('status-text')} [${document.getElementById('status-dot')?.className}]`];
  if (view === 'view-idle') {
    lines.push(`proxies: ${[...document.querySelectorAll('#proxy-list .proxy-item')].map((r) => r.textContent.trim()).join(' / ')}`);
    lines.push(`relay: ${text('relay-state-text')} (${document.getElementById('relay-state')?.title || ''})`);
  }
  if (view === 'view-session') {
    lines.push(`room key: ${text('display-room-key')}`);
    for (const id of ['waiting-card', 'peer-active-card', 'operator-tools']) {
      if (shown(id)) lines.push(`${id}: ${document.getElementById(id).textContent.replace(/\s+/g, ' ').trim()}`);
    }
    lines.push(`exit: ${text('metric-exit-ip')}; tunnel: ${text('metric-tunnel')} [${document.getElementById('metric-tunnel')?.className}]; relay: ${text('metric-relay')}`);
    if (shown('net-note')) lines.push(`note [${document.getElementById('net-note').className}]: ${text('net-note')}`);
    const chrome = document.getElementById('btn-chrome');
    if (shown('operator-tools')) lines.push(`chrome button: "${chrome.textContent.trim()}" ${chrome.disabled ? 'disabled' : 'enabled'}`);
  }
  if (view === 'view-cleanup') {
    lines.push(`reason: ${text('end-reason')}`);
    for (const row of document.querySelectorAll('#cleanup-steps .step-item')) lines.push(`  step: ${row.textContent.replace(/\s+/g, ' ').trim()}`);
  }
  if (shown('approval-modal')) lines.push(`dialog: ${document.getElementById('approval-modal').textContent.replace(/\s+/g, ' ').trim()}`);
  return lines.join('\n');
}

export class ProgramPage {
  static async open(browser, dev) {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 480, height: 640 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: dev.url });
    const page = await context.newPage();
    const p = new ProgramPage(dev, context, page);
    await page.goto(dev.url);
    await p.waitShows('the page to load', () => document.querySelector('.view.active')?.id === 'view-idle');
    return p;
  }

  constructor(dev, context, page) {
    this.dev = dev;
    this.context = context;
    this.page = page;
    this.alerts = [];
    this.errors = [];
    page.on('dialog', async (d) => {
      this.alerts.push(d.message());
      await d.accept().catch(() => {});
    });
    page.on('pageerror', (err) => this.errors.push(err.message));
  }

  async describe() {
    let shows;
    try {
      shows = await this.page.evaluate(snapshot);
    } catch (err) {
      shows = `(page not readable: ${err.message})`;
    }
    const extra = [];
    if (this.alerts.length) extra.push(`alerts: ${JSON.stringify(this.alerts)}`);
    if (this.errors.length) extra.push(`script errors: ${JSON.stringify(this.errors)}`);
    return `${this.dev.name}'s page shows\n${shows}${extra.length ? `\n${extra.join('\n')}` : ''}`;
  }

  // Waits until fn, run in the page, gives a truthy value.
  async waitShows(what, fn, arg, timeoutMs = 20000) {
    return waitFor(`${this.dev.name}'s page: ${what}`, () => this.page.evaluate(fn, arg),
      { timeoutMs, intervalMs: 200, describe: () => this.describe() });
  }

  async waitView(view, timeoutMs = 20000) {
    await this.waitShows(`the ${view} view`, (v) => document.querySelector('.view.active')?.id === v, view, timeoutMs);
  }

  async waitAlert(what, re, timeoutMs = 20000) {
    return waitFor(`${this.dev.name}'s page: an alert ${what}`, () => this.alerts.find((a) => re.test(a)),
      { timeoutMs, describe: () => this.describe() });
  }

  async text(id) {
    return (await this.page.textContent(`#${id}`)).trim();
  }

  async click(id) {
    await this.page.click(`#${id}`);
  }

  // The ended view with this reason; gives the step rows as text.
  async waitEnded(reason, timeoutMs = 20000) {
    await this.waitShows(`the ended view with "${reason}"`,
      (r) => document.querySelector('.view.active')?.id === 'view-cleanup' &&
        document.getElementById('end-reason').textContent.trim() === r, reason, timeoutMs);
    return this.page.$$eval('#cleanup-steps .step-item', (rows) => rows.map((r) => ({
      text: r.textContent.replace(/\s+/g, ' ').trim(),
      failed: r.querySelector('.step-status')?.classList.contains('failed'),
    })));
  }

  // From the ended view back to the idle one.
  async newSession() {
    if (await this.page.evaluate(() => document.querySelector('.view.active')?.id) === 'view-cleanup') {
      await this.click('btn-new-session');
    }
    await this.waitView('view-idle');
    this.alerts = [];
  }

  async close() {
    await this.context.close().catch(() => {});
  }
}
