#!/usr/bin/env bash
# Builds the relay benchmark (build-bench-relay, or $RELAYBENCH_BUILD) and
# measures the standalone relay program `veloway-relay` on loopback, each
# figure beside a baseline measured in the same run:
#   - splice throughput (partner half -> host half) against a plain TCP
#     forwarder (rb_forward) carrying the same bytes;
#   - /api/v1/rooms/status requests per second with keep-alive (wrk) against a
#     private nginx serving a static file of the same size;
#   - resident memory added by 10,000 waiting rooms and by idle spliced
#     streams (256 in one room, 512 over two rooms);
#   - resident memory added by 1,000 idle keep-alive connections, and when
#     the relay's idle limit cuts them;
#   - the relay at its descriptor limit (started with `ulimit -n 256`, 512
#     clients holding silent connections and reopening what is cut): its
#     descriptors, /health latency on fresh connections, and its CPU.
# Prints a table and stops everything it started.
#
#   bench/relay/run.sh [--seconds S] [--wrk-seconds S] [--idle-wait S] [--no-build]
#   RELAYBENCH_BUILD=<folder> RELAYBENCH_BUILD_TYPE=<CMake build type> pick another build;
#   RELAYBENCH_RELAY=<veloway-relay binary> measures that relay instead of the one built here.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${RELAYBENCH_BUILD:-$root/build-bench-relay}"
# The relay is measured as it ships: Release (-O3 -DNDEBUG).
build_type="${RELAYBENCH_BUILD_TYPE:-Release}"
seconds=2
wrk_seconds=4
# streams x message bytes
cases="1x16384,1x65536,8x16384,8x65536"
wrk_threads=2
wrk_conns=32
build_first=1
# How long to wait for 1,000 idle connections to be cut (the relay's idle
# limit is 20 s).
idle_wait=25
limit_fds=256
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --idle-wait) idle_wait="$2"; shift 2 ;;
    --wrk-seconds) wrk_seconds="$2"; shift 2 ;;
    --no-build) build_first=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/relaybench.XXXXXX)
started=()

source "$root/bench/common/run_util.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM

relay_bench_programs

# 512 idle streams hold over a thousand sockets on each side.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_relay THREADS: sets relay_pid and relay_url.
start_relay() {
  local out="$work/relay.$RANDOM.out"
  "$relay_bin" --listen 127.0.0.1:0 --threads "$1" >"$out" 2>&1 &
  relay_pid=$!
  started+=($relay_pid)
  relay_url=$(wait_line "$out" '^http://')
}

# start_relay_limited FDS: the same, with both descriptor limits at FDS.
start_relay_limited() {
  local out="$work/relay.$RANDOM.out"
  (ulimit -n "$1" && exec "$relay_bin" --listen 127.0.0.1:0 --threads 1) >"$out" 2>&1 &
  relay_pid=$!
  started+=($relay_pid)
  relay_url=$(wait_line "$out" '^http://')
}

results="$work/results.tsv"
: >"$results"
record() { tee -a "$results" >&2; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== splice: partner half -> relay -> host half, and load -> rb_forward -> sink" >&2
start_relay 1
sink_port=$(free_port)
"$forward_bin" --to "127.0.0.1:$sink_port" --threads 1 >"$work/forward.out" 2>&1 &
forward_pid=$!
started+=($forward_pid)
forward_port=$(wait_port "$work/forward.out")
"$client" splice --relay "$relay_url" --relay-proc "relay=$relay_pid" \
  --forward "127.0.0.1:$forward_port" --forward-proc "forward=$forward_pid" \
  --sink "127.0.0.1:$sink_port" --cases "$cases" --seconds "$seconds" | record
stop "$forward_pid"
stop "$relay_pid"

echo "== room status requests: wrk -t$wrk_threads -c$wrk_conns against the relay and nginx" >&2
ngx="$work/nginx"
mkdir -p "$ngx/www" "$ngx/tmp"
# nginx's workers drop to an unprivileged user and must read the file; the
# rest of the temp folder (the room token among it) stays private.
chmod 711 "$work"
chmod 755 "$ngx" "$ngx/www"
wrk_rps() {  # URL LUA -> "RPS NON2XX"
  local out
  out=$(wrk -t"$wrk_threads" -c"$wrk_conns" -d"${wrk_seconds}s" -s "$2" "$1")
  echo "$out" >>"$work/wrk.log"
  echo "$(echo "$out" | awk '/^Requests\/sec/ { printf "%.0f", $2 }') $(echo "$out" | awk '/Non-2xx/ { print $NF }')"
}
for workers in 1 2; do
  start_relay "$workers"
  read -r _ key token < <("$client" room --relay "$relay_url")
  status_url="$relay_url/api/v1/rooms/status?key=$key"
  (umask 077; printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$token" >"$work/auth.lua")
  : >"$work/none.lua"
  # The static file is the relay's own answer, so both send the same body.
  curl -sf -H "Authorization: Bearer $token" "$status_url" >"$ngx/www/status.json"
  chmod 644 "$ngx/www/status.json"
  nginx_port=$(free_port)
  cat >"$ngx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $ngx/www;
  }
}
CONF
  "$nginx_bin" -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
  nginx_pid=$!
  started+=($nginx_pid)
  wait_listen "$nginx_port"
  # A short warm-up each, then the measured runs back to back.
  wrk -t1 -c4 -d1s -s "$work/auth.lua" "$status_url" >/dev/null
  wrk -t1 -c4 -d1s "http://127.0.0.1:$nginx_port/status.json" >/dev/null
  read -r rps bad < <(wrk_rps "$status_url" "$work/auth.lua")
  printf 'RESULT\tstatus_w%s_relay_rps\t%s\n' "$workers" "$rps" | record
  [ -n "$bad" ] && printf 'RESULT\tstatus_w%s_relay_error\t%s non-2xx answers\n' "$workers" "$bad" | record
  read -r rps bad < <(wrk_rps "http://127.0.0.1:$nginx_port/status.json" "$work/none.lua")
  printf 'RESULT\tstatus_w%s_nginx_rps\t%s\n' "$workers" "$rps" | record
  [ -n "$bad" ] && printf 'RESULT\tstatus_w%s_nginx_error\t%s non-2xx answers\n' "$workers" "$bad" | record
  stop "$nginx_pid"
  stop "$relay_pid"
done

echo "== memory: 10,000 waiting rooms; idle spliced streams" >&2
start_relay 1
"$client" rooms --relay "$relay_url" --relay-proc "relay=$relay_pid" --count 10000 | record
stop "$relay_pid"
for rooms in 1 2; do
  start_relay 1
  "$client" streams --relay "$relay_url" --relay-proc "relay=$relay_pid" --rooms "$rooms" --per-room 256 | record
  stop "$relay_pid"
done

echo "== 1,000 idle keep-alive connections; the relay at a limit of $limit_fds descriptors" >&2
start_relay 1
"$client" idle --relay "$relay_url" --relay-proc "relay=$relay_pid" --count 1000 --cut-wait "$idle_wait" | record
stop "$relay_pid"
start_relay_limited "$limit_fds"
"$client" limit --relay "$relay_url" --relay-proc "relay=$relay_pid" --attackers $((2 * limit_fds)) --seconds 5 | record
stop "$relay_pid"

# Which relay was measured: the last commit of its sources, whether the
# working tree differed from it, and when the binary was built.
src_state=$(git -C "$root" log -1 --format=%h -- src tools/relay 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- src tools/relay 2>/dev/null || src_state="$src_state + uncommitted changes"
[ -n "${RELAYBENCH_RELAY:-}" ] && src_state="$RELAYBENCH_RELAY"
built=$(date -u -r "$relay_bin" '+%H:%M UTC')

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $build_type relay built $built from $src_state," \
  "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
awk -F'\t' -v lfds="$limit_fds" -v cases="$cases" -v secs="$seconds" -v wsecs="$wrk_seconds" -v wt="$wrk_threads" -v wc="$wrk_conns" '
  $1 == "RESULT" { v[$2] = $3; if ($2 ~ /_error$/) errs[$2] = $3 }
  function val(k) { return (k in v) ? v[k] : "-" }
  function ratio(a, b) { return (a in v && b in v && v[b] > 0) ? sprintf("%.2f", v[a] / v[b]) : "-" }
  function row(label, relay, base, r, goal) { printf "| %s | %s | %s | %s | %s |\n", label, relay, base, r, goal }
  END {
    print "| figure | relay | baseline | relay / baseline | goal |"
    print "|---|---|---|---|---|"
    n = split(cases, list, ",")
    for (i = 1; i <= n; i++) {
      split(list[i], sb, "x"); c = sb[1] "x" int(sb[2] / 1024) "K"; p = "splice_" c
      row("splice " c " (streams x message), MB/s (" secs " s)", val(p "_relay_MBps"), val(p "_tcp_MBps") " (TCP forwarder)",
          ratio(p "_relay_MBps", p "_tcp_MBps"), ">= 0.5")
      row("  CPU s/GB of the middle process", val(p "_relay_cpu_s_per_GB"), val(p "_tcp_cpu_s_per_GB"),
          ratio(p "_relay_cpu_s_per_GB", p "_tcp_cpu_s_per_GB"), "-")
      row("  CPU s/GB of the client (both ends)", val(p "_relay_client_cpu_s_per_GB"), val(p "_tcp_client_cpu_s_per_GB"),
          ratio(p "_relay_client_cpu_s_per_GB", p "_tcp_client_cpu_s_per_GB"), "-")
    }
    for (w = 1; w <= 2; w++) {
      p = "status_w" w
      row("status requests/s, " w " thread(s) / worker(s), wrk -t" wt " -c" wc " " wsecs " s", val(p "_relay_rps"),
          val(p "_nginx_rps") " (nginx static file)", ratio(p "_relay_rps", p "_nginx_rps"), ">= 0.5")
    }
    row("10,000 waiting rooms: RSS added, MiB", val("rooms_added_MiB"), val("rooms_rss_before_KiB") " KiB before", "-", "< 40")
    row("  KiB per room", val("rooms_KiB_each"), "-", "-", "-")
    row("256 idle streams, 1 room: KiB per stream", val("streams_256_KiB_each"), val("streams_256_rss_before_KiB") " KiB before", "-", "< 64")
    row("512 idle streams, 2 rooms: KiB per stream", val("streams_512_KiB_each"), val("streams_512_rss_before_KiB") " KiB before", "-", "< 64")
    row("1,000 idle keep-alive connections: RSS added, MiB", val("idle_added_MiB"), val("idle_rss_before_KiB") " KiB before", "-", "-")
    row("  KiB per connection", val("idle_KiB_each"), "-", "-", "-")
    row("  all cut after their last request, s", val("idle_cut_after_s"), "-", "-", "idle limit (20) + 1")
    row("at " lfds " descriptors, " val("limit_attackers") " clients holding: relay descriptors (max)", val("limit_fds_max"), "-", "-", "<= " lfds)
    row("  /health on a new connection, p50 / max ms", val("limit_health_p50_ms") " / " val("limit_health_max_ms"), "-", "-", "<= 1000")
    row("  /health probes unanswered within 1 s", val("limit_health_failed") " of " val("limit_health_probes"), "-", "-", "0")
    row("  relay CPU, % of a core", val("limit_relay_cpu_pct"), "-", "-", "< 30")
    for (k in errs) printf "error: %s: %s\n", k, errs[k]
  }' "$results"
