// Child processes of an end-to-end run: started with their output kept (to a
// log file and in memory, so a failure can show it), waited for by what they
// print, and stopped — every one of them, also when the run fails.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './wait.mjs';

const running = new Set();

export class Child {
  constructor(name, command, args, { env, logDir, cwd } = {}) {
    this.name = name;
    this.command = command;
    this.args = args;
    this.output = '';
    this.logFile = logDir ? path.join(logDir, `${name}.log`) : null;
    this.exited = null; // { code, signal } once it has ended
    const child = spawn(command, args, {
      env: { ...process.env, ...env },
      cwd,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc = child;
    this.pid = child.pid;
    const log = this.logFile ? fs.createWriteStream(this.logFile, { flags: 'a' }) : null;
    const take = (chunk) => {
      const text = chunk.toString();
      this.output += text;
      // Keep the tail only: a chatty program must not grow the test's memory.
      if (this.output.length > 256 * 1024) this.output = this.output.slice(-128 * 1024);
      log?.write(text);
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    this.done = new Promise((resolve) => {
      child.on('error', (err) => {
        take(`\n[${name}: ${err.message}]\n`);
        this.exited = { code: -1, signal: null };
        running.delete(this);
        resolve(this.exited);
      });
      child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        running.delete(this);
        log?.end();
        resolve(this.exited);
      });
    });
    running.add(this);
  }

  get alive() {
    return this.exited === null;
  }

  // Waits until the output has a line matching re; gives the match.
  async waitOutput(re, what, timeoutMs = 15000) {
    return waitFor(`${this.name}: ${what}`, () => {
      if (!this.alive && !re.test(this.output)) {
        throw new Error(`${this.name} exited (${JSON.stringify(this.exited)}) before ${what}:\n${this.tail()}`);
      }
      return this.output.match(re);
    }, { timeoutMs, describe: () => this.tail() });
  }

  tail(lines = 30) {
    return this.output.split('\n').slice(-lines).join('\n');
  }

  // SIGTERM (or the given signal), then SIGKILL after graceMs; gives the exit.
  async stop(signal = 'SIGTERM', graceMs = 8000) {
    if (!this.alive) return this.exited;
    this.proc.kill(signal);
    const timer = setTimeout(() => this.alive && this.proc.kill('SIGKILL'), graceMs);
    const result = await this.done;
    clearTimeout(timer);
    return result;
  }
}

// Ends whatever is still running; the harness calls it on every way out.
export async function stopAll() {
  await Promise.all([...running].map((c) => c.stop('SIGKILL', 2000)));
}

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    for (const c of running) c.proc.kill('SIGKILL');
    process.exit(130);
  });
}
process.on('exit', () => {
  for (const c of running) c.proc.kill('SIGKILL');
});
