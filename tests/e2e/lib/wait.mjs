// Waiting for a state with a deadline, never for a fixed time: the condition
// is polled until it gives a truthy value, and a timeout says what was waited
// for and what was last seen.

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every deadline stretches by this factor on a slow machine
// (VELOWAY_E2E_TIME_SCALE=2 doubles them).
export const timeScale = Number(process.env.VELOWAY_E2E_TIME_SCALE || '1') || 1;

export class WaitTimeout extends Error {}

// cond may be async; an exception it throws ends the wait at once.
// describe() tells what the world looked like when the time ran out.
export async function waitFor(what, cond, { timeoutMs = 15000, intervalMs = 100, describe } = {}) {
  const deadline = Date.now() + timeoutMs * timeScale;
  let last;
  for (;;) {
    const value = await cond();
    if (value) return value;
    last = value;
    if (Date.now() > deadline) {
      let seen = '';
      if (describe) {
        try {
          seen = `\n--- seen at the deadline ---\n${await describe()}`;
        } catch (err) {
          seen = `\n(could not describe the state: ${err.message})`;
        }
      }
      throw new WaitTimeout(`timed out after ${Math.round((timeoutMs * timeScale) / 1000)} s waiting for ${what}` +
        (last !== undefined && last !== false && last !== null ? ` (last: ${JSON.stringify(last)})` : '') + seen);
    }
    await sleep(intervalMs);
  }
}
