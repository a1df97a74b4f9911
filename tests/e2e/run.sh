#!/usr/bin/env bash
# Runs an end-to-end suite in a network namespace of its own that has only
# loopback, so that nothing it starts — the temporary browser above all — can
# reach another address. Exits 77 (skipped) when something it needs is not
# there.
#   VELOWAY_RELAY=... VELOWAY_DEVSERVER=... tests/e2e/run.sh [session]
#   VELOWAY_RELAY=... VELOWAY_PROGRAM=... tests/e2e/run.sh cli
#   VELOWAY_E2E_SLOW=1 also kills the host outright (about a minute more)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

suite="${1:-session}"
skip() { echo "e2e: skipped: $*"; exit 77; }
[ -n "${VELOWAY_RELAY:-}" ] && [ -x "$VELOWAY_RELAY" ] || skip "veloway-relay is not built"
command -v microsocks >/dev/null || skip "microsocks is not installed (scripts/setup.sh)"
command -v node >/dev/null || skip "node is not installed (scripts/setup.sh)"
case "$suite" in
  session)
    [ -n "${VELOWAY_DEVSERVER:-}" ] && [ -x "$VELOWAY_DEVSERVER" ] || skip "veloway-devserver is not built"
    [ -x "${VELOWAY_CHROMIUM:-/usr/bin/chromium}" ] || skip "Chromium is not installed (scripts/setup.sh)"
    [ -d "$root/tests/page/node_modules/playwright-core" ] || skip "playwright-core is not installed in tests/page (scripts/setup.sh)"
    [ -f "$root/app/dist/index.html" ] || skip "the page is not there"
    ;;
  cli)
    [ -n "${VELOWAY_PROGRAM:-}" ] && [ -x "$VELOWAY_PROGRAM" ] || skip "veloway is not built"
    ;;
  *) echo "e2e: unknown suite $suite" >&2; exit 2 ;;
esac

if [ -z "${VELOWAY_E2E_ISOLATED:-}" ]; then
  flags=(-n)
  [ "$(id -u)" -eq 0 ] || flags=(-r -n)
  unshare "${flags[@]}" true 2>/dev/null ||
    skip "no network namespace could be made (needs root or user namespaces); the suite runs only isolated to loopback"
  VELOWAY_E2E_ISOLATED=1 exec unshare "${flags[@]}" -- bash "$0" "$@"
fi
ip link set lo up
export VELOWAY_MICROSOCKS="${VELOWAY_MICROSOCKS:-$(command -v microsocks)}"
exec node --test "$here/${suite}_test.mjs"
