#!/usr/bin/env bash
# The host's control of its exit, measured on loopback: the tunnel path
# (consumer port -> relay -> provider -> microsocks -> sink), every stream a
# real SOCKS5 CONNECT so that the host reads real requests.
#  1. No limit: throughput and CPU s/GB with the destination reading on,
#     beside the same build with it off, alternated round by round.
#  2. A limit of 5 MB/s: the rate over 10 s of one stream and of eight, and
#     64 KiB fetches on new streams while one download runs at the limit.
#  3. The destination table under 100,000 distinct destinations.
# Uses programs already built (bash scripts/build.sh dp_sink dp_load dp_relay
# dp_host dp_partner dp_desttable); prints the machine's load before and after.
#
#   bench/dataplane/exit_control.sh [--seconds S] [--rounds N] [--limit-seconds S]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${DPBENCH_BUILD:-$root/build}"
bin="$build/bench/dataplane"
seconds=3
rounds=3
limit_seconds=10
limit=5000000
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --limit-seconds) limit_seconds="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/dpexit.XXXXXX)
started=()
source "$root/bench/common/run_util.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n 16384 2>/dev/null || true

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/dp_sink" >"$work/sink.out" 2>&1 &
started+=($!)
sink="127.0.0.1:$(wait_port "$work/sink.out")"
socks_port=$(free_port)
microsocks -i 127.0.0.1 -p "$socks_port" >"$work/socks.out" 2>&1 &
socks_pid=$!
started+=($socks_pid)
wait_listen "$socks_port"
"$bin/dp_relay" --listen 127.0.0.1:0 >"$work/relay.out" 2>&1 &
relay_pid=$!
started+=($relay_pid)
relay="http://127.0.0.1:$(wait_port "$work/relay.out")"

# Runs one host and partner pair with the host options given, measures with
# dp_load's tests $1 under path name $2, and stops the pair.
run_pair() {
  local tests="$1" path="$2" secs="$3"
  shift 3
  local tag="$path"
  "$bin/dp_host" --relay "$relay" --target "127.0.0.1:$socks_port" --rooms 1 --keys "$work/keys.$tag" "$@" \
    >"$work/host.$tag.out" 2>&1 &
  local host_pid=$!
  started+=($host_pid)
  "$bin/dp_partner" --relay "$relay" --keys "$work/keys.$tag" >"$work/partner.$tag.out" 2>&1 &
  local partner_pid=$!
  started+=($partner_pid)
  local entries=""
  for _ in $(seq 1 600); do
    entries=$(awk '$1 == "PORTS" { print $2; exit }' "$work/partner.$tag.out" 2>/dev/null || true)
    [ -n "$entries" ] && break
    sleep 0.1
  done
  if [ -z "$entries" ]; then
    cat "$work/host.$tag.out" "$work/partner.$tag.out" >&2
    return 1
  fi
  "$bin/dp_load" --path "$path" --entry "$entries" --socks-dest "$sink" --tests "$tests" --seconds "$secs" \
    --latency-count 20 --proc "partner=$partner_pid" --proc "relay=$relay_pid" --proc "host=$host_pid" \
    --proc "microsocks=$socks_pid" | tee -a "$work/results.tsv"
  kill "$host_pid" "$partner_pid" 2>/dev/null || true
  wait "$host_pid" "$partner_pid" 2>/dev/null || true
}

echo "== 1. no limit: destination reading on and off, alternated ($rounds rounds of ${seconds} s)"
for round in $(seq 1 "$rounds"); do
  run_pair bulk1,bulk8 "on#$round" "$seconds" --destinations on
  run_pair bulk1,bulk8 "off#$round" "$seconds" --destinations off
done

echo "== 2. limit $limit B/s over ${limit_seconds} s"
run_pair bulk1,bulk8 "limit" "$limit_seconds" --limit "$limit"
run_pair fetch64 "limit_fetch" "$seconds" --limit "$limit"

echo "== 3. destination table"
"$bin/dp_desttable" | tee -a "$work/results.tsv"

# Means of the alternated rounds.
echo "== summary"
awk -F'\t' '$1 == "RESULT" && $2 ~ /^(on|off)#/ && $3 ~ /_(MBps|cpu_s_per_GB)$/ {
  split($2, p, "#"); key = p[1] " " $3; sum[key] += $4; n[key]++
} END { for (k in sum) printf "%s mean %.2f over %d rounds\n", k, sum[k] / n[k], n[k] }' "$work/results.tsv" | sort
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
