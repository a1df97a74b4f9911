#!/usr/bin/env bash
# The Worker relay under workerd on loopback beside veloway-relay, in the
# same run, with the relay benchmark's client (bench/relay):
#   - splice throughput of one stream (partner half -> relay -> host half),
#     with a plain TCP forwarder carrying the same bytes as the baseline;
#   - new-stream latency: the partner's dial of the connect half until its
#     first byte reaches the host's half (host answering at once).
# Prints a table and stops everything it started.
#
#   bench/worker/run.sh [--seconds S] [--count N] [--no-build]
#   RELAYBENCH_BUILD=<folder> picks another build folder (shared with bench/relay).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${RELAYBENCH_BUILD:-$root/build-bench-relay}"
build_type="${RELAYBENCH_BUILD_TYPE:-Release}"
seconds=3
count=200
cases="1x65536,1x262144"
build_first=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --no-build) build_first=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/workerbench.XXXXXX)
started=()
source "$root/bench/common/run_util.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM

relay_bench_programs

results="$work/results.tsv"
: >"$results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# start_native / start_worker: set relay_pid (the process that splices) and relay_url.
start_native() {
  "$relay_bin" --listen 127.0.0.1:0 >"$work/native.out" 2>&1 &
  relay_pid=$!
  started+=($relay_pid)
  relay_url=$(wait_line "$work/native.out" '^http://')
}
start_worker() {
  local port
  port=$(free_port)
  "$root/relay-worker/dev.sh" "$port" >"$work/worker.out" 2>"$work/worker.err" &
  local dev=$!
  started+=($dev)
  # The first run installs workerd: wait longer than wait_line does.
  for _ in $(seq 1 1200); do
    grep -q '^listening on' "$work/worker.out" && break
    kill -0 "$dev" 2>/dev/null || { cat "$work/worker.err" >&2; exit 1; }
    sleep 0.1
  done
  relay_url=$(wait_line "$work/worker.out" '^listening on' | grep -oE 'http://[^ ]+')
  relay_pid=$(ps -o pid= --ppid "$dev" | tr -d ' ' | head -n1)
}

measure() {  # NAME
  local name="$1"
  local sink_port forward_port forward_pid
  sink_port=$(free_port)
  "$forward_bin" --to "127.0.0.1:$sink_port" --threads 1 >"$work/forward.out" 2>&1 &
  forward_pid=$!
  started+=($forward_pid)
  forward_port=$(wait_port "$work/forward.out")
  echo "== $name: splice" >&2
  "$client" splice --relay "$relay_url" --relay-proc "relay=$relay_pid" \
    --forward "127.0.0.1:$forward_port" --forward-proc "forward=$forward_pid" \
    --sink "127.0.0.1:$sink_port" --cases "$cases" --seconds "$seconds" |
    sed "s/^RESULT\t/RESULT\t${name}_/" | tee -a "$results" >&2
  kill "$forward_pid" 2>/dev/null || true
  wait "$forward_pid" 2>/dev/null || true
  echo "== $name: new-stream latency ($count streams)" >&2
  "$client" newstream --relay "$relay_url" --count "$count" |
    sed "s/^RESULT\t/RESULT\t${name}_/" | tee -a "$results" >&2
}

start_native
measure native
kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true

start_worker
measure worker

echo
workerd_version=$("$root"/relay-worker/node_modules/@cloudflare/workerd-linux-*/bin/workerd --version 2>/dev/null | head -n1 || echo unknown)
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $build_type veloway-relay, $workerd_version," \
  "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
awk -F'\t' -v cases="$cases" -v secs="$seconds" '
  $1 == "RESULT" { v[$2] = $3 }
  function val(k) { return (k in v) ? v[k] : "-" }
  function ratio(a, b) { return (a in v && b in v && v[b] > 0) ? sprintf("%.2f", v[a] / v[b]) : "-" }
  function row(a, b, c, d, e) { printf "| %s | %s | %s | %s | %s |\n", a, b, c, d, e }
  END {
    row("figure", "veloway-relay", "Worker (workerd)", "Worker / veloway-relay", "TCP forwarder (same run)")
    print "|---|---|---|---|---|"
    n = split(cases, list, ",")
    for (i = 1; i <= n; i++) {
      split(list[i], sb, "x"); c = sb[1] "x" int(sb[2] / 1024) "K"; p = "splice_" c
      row("splice " c " (streams x message), MB/s (" secs " s)", val("native_" p "_relay_MBps"),
          val("worker_" p "_relay_MBps"), ratio("worker_" p "_relay_MBps", "native_" p "_relay_MBps"),
          val("native_" p "_tcp_MBps") " / " val("worker_" p "_tcp_MBps"))
      row("  CPU s/GB of the relay process", val("native_" p "_relay_cpu_s_per_GB"), val("worker_" p "_relay_cpu_s_per_GB"),
          ratio("worker_" p "_relay_cpu_s_per_GB", "native_" p "_relay_cpu_s_per_GB"), "-")
    }
    row("new stream, dial to first byte at the host, p50 ms", val("native_newstream_p50_ms"), val("worker_newstream_p50_ms"),
        ratio("worker_newstream_p50_ms", "native_newstream_p50_ms"), "-")
    row("  p90 ms", val("native_newstream_p90_ms"), val("worker_newstream_p90_ms"),
        ratio("worker_newstream_p90_ms", "native_newstream_p90_ms"), "-")
    row("  mean ms", val("native_newstream_mean_ms"), val("worker_newstream_mean_ms"),
        ratio("worker_newstream_mean_ms", "native_newstream_mean_ms"), "-")
    for (k in v) if (k ~ /_error$/) printf "error: %s: %s\n", k, v[k]
  }' "$results"
