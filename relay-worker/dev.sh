#!/usr/bin/env bash
# Runs the relay Worker under workerd on 127.0.0.1:PORT, the way Cloudflare
# runs it: same modules, Durable Objects whose storage and alarms live on
# disk (a fresh folder per run, removed when it stops) and which are not
# evicted while the process runs. Installs workerd
# from the committed lockfile on first use, prints
# "listening on http://127.0.0.1:PORT" once /health answers, and stops
# workerd with itself on SIGTERM or SIGINT.
#
#   relay-worker/dev.sh PORT
#
# Test mode: VELOWAY_RELAY_TEST_TIMING, a JSON object of milliseconds
# (WaitingTTL, ActiveTTL, LeaseTTL, streamWait) and maxStreams, shortens the
# protocol's timings for tests. Unset, the Worker runs with the protocol's
# own values.
set -euo pipefail

port="${1:-}"
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "usage: $0 PORT" >&2
  exit 2
fi
dir="$(cd "$(dirname "$0")" && pwd)"

case "$(uname -m)" in
  x86_64 | amd64) platform=linux-64 ;;
  aarch64 | arm64) platform=linux-arm64 ;;
  *) echo "dev.sh: no workerd build for $(uname -m)" >&2; exit 1 ;;
esac
bin="$dir/node_modules/@cloudflare/workerd-$platform/bin/workerd"

# Several runs may start at once on a fresh checkout: one installs.
if [ ! -x "$bin" ]; then
  (
    flock 9
    if [ ! -x "$bin" ]; then
      echo "dev.sh: installing workerd (npm ci)" >&2
      (cd "$dir" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund >&2)
    fi
  ) 9>"$dir/.install.lock"
fi

export VELOWAY_RELAY_TEST_TIMING="${VELOWAY_RELAY_TEST_TIMING:-}"
storage="$(mktemp -d "${TMPDIR:-/tmp}/veloway-relay-worker.XXXXXX")"
# workerd also ends when this script is killed outright.
deathsig=()
if command -v setpriv >/dev/null 2>&1; then deathsig=(setpriv --pdeathsig TERM); fi
"${deathsig[@]}" "$bin" serve "$dir/workerd.capnp" --socket-addr "http=127.0.0.1:$port" \
  --directory-path "storage=$storage" >&2 &
child=$!
stop() {
  kill -TERM "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  exit 0
}
trap stop TERM INT HUP
trap 'rm -rf "$storage"' EXIT

for _ in $(seq 1 300); do
  if ! kill -0 "$child" 2>/dev/null; then
    wait "$child" || true
    echo "dev.sh: workerd ended before it answered" >&2
    exit 1
  fi
  if curl -fsS -m 2 -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null; then
    echo "listening on http://127.0.0.1:$port"
    wait "$child"
    exit $?
  fi
  sleep 0.1
done
echo "dev.sh: no answer on /health after 30 s" >&2
stop
