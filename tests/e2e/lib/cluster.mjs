// Everything one session needs, as real processes on loopback: our relay,
// microsocks as the host's proxy, the address echo services and the site
// behind the proxy, and any number of veloway-devserver programs, each with
// a settings folder and a temporary folder of its own.
//
// Addresses: the relay, the proxy, the devservers and the public-address
// echo are on 127.0.0.1; the exit-address echo and the site are on
// 127.0.0.2; the proxy's outgoing connections come from 127.0.0.3. So the
// host's exit reads 127.0.0.3 and both sides' own public address 127.0.0.1,
// and only a visit that went through the proxy reaches the site.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Api } from './api.mjs';
import { Child } from './processes.mjs';
import { freePort, listening, startAddressEcho, startSite } from './servers.mjs';
import { waitFor } from './wait.mjs';

export const PROXY_EXIT = '127.0.0.3';
export const OUTSIDE_HOST = '127.0.0.2';

export class Cluster {
  // programs: { relay, devserver, microsocks }; workDir: a folder of its own.
  constructor(programs, workDir) {
    this.programs = programs;
    this.workDir = workDir;
    this.logDir = path.join(workDir, 'logs');
    fs.mkdirSync(this.logDir, { recursive: true });
    this.devservers = [];
    this.closers = [];
    this.starts = new Map(); // how many times a name was started, for log file names
  }

  logName(name) {
    const n = (this.starts.get(name) || 0) + 1;
    this.starts.set(name, n);
    return n === 1 ? name : `${name}.${n}`;
  }

  async start() {
    const exitEcho = await startAddressEcho(OUTSIDE_HOST);
    const publicEcho = await startAddressEcho('127.0.0.1');
    this.site = await startSite(OUTSIDE_HOST, PROXY_EXIT);
    this.closers.push(exitEcho.close, publicEcho.close, this.site.close);
    // The probes take the first endpoint at its root and the second at /ip,
    // like the public services they stand for.
    this.exitURLs = [exitEcho.url, `${exitEcho.url}ip`];
    this.publicURLs = [publicEcho.url, `${publicEcho.url}ip`];
    await this.startRelay();
    this.proxyPort = await freePort();
    await this.startProxy();
  }

  // The relay on the port it had before when it is started again.
  async startRelay() {
    const listen = `127.0.0.1:${this.relayPort || 0}`;
    this.relay = new Child(this.logName('relay'), this.programs.relay, ['--listen', listen], { logDir: this.logDir });
    const m = await this.relay.waitOutput(/^(http:\/\/127\.0\.0\.1:(\d+))\s*$/m, 'its base URL');
    this.relayURL = m[1];
    this.relayPort = Number(m[2]);
  }

  async killRelay() {
    await this.relay.stop('SIGKILL');
  }

  async startProxy() {
    this.proxy = new Child(this.logName('microsocks'), this.programs.microsocks,
      ['-i', '127.0.0.1', '-p', String(this.proxyPort), '-b', PROXY_EXIT], { logDir: this.logDir });
    await waitFor('microsocks to listen', async () => {
      if (!this.proxy.alive) throw new Error(`microsocks exited: ${this.proxy.tail()}`);
      return listening('127.0.0.1', this.proxyPort);
    });
  }

  async stopProxy() {
    await this.proxy.stop('SIGTERM', 2000);
  }

  get proxyAddress() {
    return `127.0.0.1:${this.proxyPort}`;
  }

  // A devserver named name, whose temporary browser is the program chrome;
  // env adds to its environment (the browser inherits it).
  async startDevserver(name, { chrome, env = {} } = {}) {
    const home = path.join(this.workDir, name);
    const configDir = path.join(home, 'config');
    const tmpDir = path.join(home, 'tmp');
    fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
    fs.mkdirSync(tmpDir, { recursive: true, mode: 0o700 });
    const args = ['--listen', '127.0.0.1:0'];
    for (const u of this.exitURLs) args.push('--exit-ip-url', u);
    for (const u of this.publicURLs) args.push('--public-ip-url', u);
    if (chrome) args.push('--chrome', chrome);
    args.push('--probe-port', String(this.proxyPort));
    const childEnv = { TARNWICK_CONFIG_DIR: configDir, TMPDIR: tmpDir, TARNWICK_SERVER_URL: '', ...env };
    const child = new Child(this.logName(name), this.programs.devserver, args, { env: childEnv, logDir: this.logDir });
    const m = await child.waitOutput(/^listening on (http:\/\/127\.0\.0\.1:\d+)\s*$/m, 'its "listening on" line', 20000);
    const dev = { name, child, url: m[1], api: new Api(m[1]), configDir, tmpDir };
    this.devservers.push(dev);
    return dev;
  }

  // Temporary browser profiles left in a devserver's temporary folder.
  profiles(dev) {
    return fs.readdirSync(dev.tmpDir).filter((f) => f.startsWith('tarnwick-chrome-'));
  }

  async close() {
    for (const dev of this.devservers) await dev.child.stop('SIGTERM', 8000);
    await this.relay?.stop('SIGTERM', 3000);
    await this.proxy?.stop('SIGTERM', 2000);
    for (const c of this.closers) await c();
  }
}

export function makeWorkDir(prefix) {
  return fs.mkdtempSync(path.join(process.env.VELOWAY_E2E_WORK || os.tmpdir(), prefix));
}
