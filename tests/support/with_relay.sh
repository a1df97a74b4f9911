#!/usr/bin/env bash
# Runs a test program against a relay started for it, and stops the relay
# afterwards whatever the outcome. The program finds the relay in
# VELOWAY_RELAY_URL; VELOWAY_RELAY_TEST_TIMING (when given) is passed to
# the Worker relay and to the program alike.
#
#   with_relay.sh worker  RELAY_WORKER_DEV_SH -- PROGRAM [ARGS...]
#   with_relay.sh program VELOWAY_RELAY       -- PROGRAM [ARGS...]
set -uo pipefail

kind="$1"
relay="$2"
shift 2
[ "${1:-}" = "--" ] && shift

work="$(mktemp -d)"
child=""
cleanup() {
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits for the line a relay prints once it answers; its URL on stdout.
wait_for_url() {
  local pattern="$1"
  for _ in $(seq 1 1200); do  # a first run of the Worker installs workerd
    if line=$(grep -m1 -E "$pattern" "$work/out"); then
      echo "$line" | grep -oE 'http://[^ ]+'
      return 0
    fi
    kill -0 "$child" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The relay also ends when this script is killed outright.
deathsig=()
if command -v setpriv >/dev/null 2>&1; then deathsig=(setpriv --pdeathsig TERM); fi

url=""
case "$kind" in
  worker)
    # dev.sh takes a port: try a few random ones until one is free.
    for _ in 1 2 3 4 5; do
      port=$((20000 + RANDOM % 40000))
      : >"$work/out"
      "${deathsig[@]}" "$relay" "$port" >"$work/out" 2>"$work/err" &
      child=$!
      if url=$(wait_for_url '^listening on http://'); then break; fi
      wait "$child" 2>/dev/null
      child=""
    done
    ;;
  program)
    "${deathsig[@]}" "$relay" --listen 127.0.0.1:0 >"$work/out" 2>"$work/err" &
    child=$!
    url=$(wait_for_url '^http://') || url=""
    ;;
  *)
    echo "with_relay.sh: unknown relay kind $kind" >&2
    exit 2
    ;;
esac

if [ -z "$url" ]; then
  echo "with_relay.sh: the relay did not start" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "with_relay.sh: relay at $url" >&2
VELOWAY_RELAY_URL="$url" "$@"
rc=$?
exit $rc
