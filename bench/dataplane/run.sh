#!/usr/bin/env bash
# Builds the data-plane benchmark programs (build-bench, or $DPBENCH_BUILD) and measures,
# in one run, the same sink reached several ways: directly, through a plain
# TCP forwarder (the relay benchmark's baseline), through `ssh -D` to a
# private sshd on loopback, and through the Veloway tunnel (consumer port ->
# relay -> provider -> sink), with and without the partner's pool of ready
# streams. New-stream latency is measured on loopback and again with the
# relay 20 ms away from each end (sshd 40 ms away) through a user-space delay
# line. Prints tables and stops everything it started.
#
#   bench/dataplane/run.sh [--seconds S] [--latency-count N] [--conc N] [--only direct,ssh,veloway]
#                          [--far-count N] [--idle-pool N] [--no-build]   (use the programs already built)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${DPBENCH_BUILD:-$root/build-bench}"
seconds=2
latency_count=300
conc=500
only="direct,ssh,veloway"
build_first=1
far_count=30
idle_pool=32
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --latency-count) latency_count="$2"; shift 2 ;;
    --conc) conc="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --no-build) build_first=0; shift ;;
    --far-count) far_count="$2"; shift 2 ;;
    --idle-pool) idle_pool="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
wants() { [[ ",$only," == *",$1,"* ]]; }

work=$(mktemp -d /tmp/dpbench.XXXXXX)
started=()

source "$root/bench/common/run_util.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM

# One tunnel room carries at most 256 spliced streams, so the tunnel path
# spreads the concurrent streams over enough rooms.
rooms=$(( (conc + 249) / 250 ))

bin="$build/bench/dataplane"
if [ $build_first -eq 1 ]; then
  # RelWithDebInfo, the project's default build (-O2).
  echo "== building (RelWithDebInfo, $build)" >&2
  # Configured every time: the tunnel programs appear once their sources exist.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOWAY_BUILD_TESTS=OFF >/dev/null
  targets=(dp_sink dp_load dp_delay rb_forward)
  if cmake --build "$build" --target help | grep -q '^dp_host:'; then
    targets+=(dp_host dp_partner dp_relay)
  fi
  cmake --build "$build" -j2 --target "${targets[@]}" >&2
fi
have_veloway=0
[ -x "$bin/dp_host" ] && [ -x "$bin/dp_partner" ] && [ -x "$bin/dp_relay" ] && have_veloway=1

# Every path ends at many sockets at once.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The machine is shared: say how busy it was, since every figure depends on it.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
results="$work/results.tsv"
: >"$results"
load() { "$bin/dp_load" --seconds "$seconds" --latency-count "$latency_count" --conc "$conc" "$@" | tee -a "$results" >&2; }
# Latency runs are kept apart (several rounds per path, alternating).
latres="$work/latency.tsv"
: >"$latres"
lat() { "$bin/dp_load" --tests latency "$@" | tee -a "$latres" >&2; }
# CPU seconds (user + system) and resident KiB of a process.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }
rss_of() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

"$bin/dp_sink" >"$work/sink.out" 2>&1 &
started+=($!)
sink_port=$(wait_port "$work/sink.out")
sink="127.0.0.1:$sink_port"

if wants direct; then
  echo "== direct: client -> sink" >&2
  load --path direct --entry "$sink" --tests bulk1,bulk8,up1,rtt,conc
  echo "== forward: client -> plain TCP forwarder (relay benchmark's baseline) -> sink" >&2
  "$build/bench/relay/rb_forward" --to "$sink" >"$work/forward.out" 2>&1 &
  forward_pid=$!
  started+=($forward_pid)
  load --path forward --entry "127.0.0.1:$(wait_port "$work/forward.out")" --tests bulk1,bulk8,up1 \
    --proc "forward=$forward_pid"
fi

if wants ssh; then
  echo "== ssh -D: client -SOCKS5-> ssh -> sshd -> sink" >&2
  sshdir="$work/ssh"
  mkdir -m 700 "$sshdir"
  ssh-keygen -q -t ed25519 -N '' -f "$sshdir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$sshdir/user_key"
  cp "$sshdir/user_key.pub" "$sshdir/authorized_keys"
  sshd_port=$(free_port)
  cat >"$sshdir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $sshdir/host_key
PidFile $sshdir/sshd.pid
AuthorizedKeysFile $sshdir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
LogLevel ERROR
CONF
  # Privilege separation needs its empty folder; the system's sshd setup is
  # left alone otherwise.
  [ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
  /usr/sbin/sshd -D -e -f "$sshdir/sshd_config" 2>"$sshdir/sshd.log" &
  sshd_pid=$!
  started+=($sshd_pid)
  wait_listen "$sshd_port"
  socks_port=$(free_port)
  ssh -F /dev/null -N -D "127.0.0.1:$socks_port" -c aes128-gcm@openssh.com \
    -i "$sshdir/user_key" -o IdentitiesOnly=yes -o BatchMode=yes -o ExitOnForwardFailure=yes \
    -o UserKnownHostsFile="$sshdir/known_hosts" -o StrictHostKeyChecking=accept-new \
    -p "$sshd_port" "$(id -un)@127.0.0.1" 2>"$sshdir/ssh.log" &
  ssh_pid=$!
  started+=($ssh_pid)
  wait_listen "$socks_port"
  load --path ssh --entry "127.0.0.1:$socks_port" --socks-dest "$sink" --tests bulk1,bulk8,up1,rtt,conc \
    --proc "ssh=$ssh_pid" --proc "sshd=$sshd_pid+"
  # The same sshd 40 ms away one way (the tunnel's two ends are 40 ms apart
  # through a relay 20 ms from each).
  "$bin/dp_delay" --target "127.0.0.1:$sshd_port" --delay-ms 40 >"$work/delay_ssh.out" 2>&1 &
  started+=($!)
  far_sshd=$(wait_port "$work/delay_ssh.out")
  far_socks=$(free_port)
  ssh -F /dev/null -N -D "127.0.0.1:$far_socks" -c aes128-gcm@openssh.com \
    -i "$sshdir/user_key" -o IdentitiesOnly=yes -o BatchMode=yes -o ExitOnForwardFailure=yes \
    -o UserKnownHostsFile="$sshdir/known_hosts_far" -o StrictHostKeyChecking=accept-new \
    -p "$far_sshd" "$(id -un)@127.0.0.1" 2>"$sshdir/ssh_far.log" &
  started+=($!)
  wait_listen "$far_socks"
fi

# Starts a host and a partner program on the relay at $1 with keys file $2
# and $3 rooms; sets host_pid, partner_pid, pool_entries, nopool_entries.
start_tunnel() {
  local relay="$1" keys="$2" nrooms="$3" tag="$4"
  shift 4
  "$bin/dp_host" --relay "$relay" --target "$sink" --rooms "$nrooms" --keys "$keys" >"$work/host$tag.out" 2>&1 &
  host_pid=$!
  started+=($host_pid)
  "$bin/dp_partner" --relay "$relay" --keys "$keys" "$@" >"$work/partner$tag.out" 2>&1 &
  partner_pid=$!
  started+=($partner_pid)
  pool_entries=""
  for _ in $(seq 1 600); do
    pool_entries=$(awk '$1 == "PORTS" { print $2; exit }' "$work/partner$tag.out" 2>/dev/null || true)
    [ -n "$pool_entries" ] && break
    sleep 0.1
  done
  nopool_entries=$(awk '$1 == "NOPOOL" { print $2; exit }' "$work/partner$tag.out" 2>/dev/null || true)
  if [ -z "$pool_entries" ]; then
    echo "tunnel did not come up" >&2
    cat "$work/host$tag.out" "$work/partner$tag.out" >&2
    return 1
  fi
}

tunnel_up=0
if wants veloway; then
  if [ $have_veloway -eq 1 ]; then
    echo "== veloway: client -> consumer -> relay -> provider -> sink ($rooms room(s))" >&2
    "$bin/dp_relay" --listen 127.0.0.1:0 >"$work/relay.out" 2>&1 &
    relay_pid=$!
    started+=($relay_pid)
    relay_port=$(wait_port "$work/relay.out")
    if start_tunnel "http://127.0.0.1:$relay_port" "$work/keys" "$rooms" "" --idle-pool "$idle_pool" \
        --idle-after "$work/idle.go"; then
      tunnel_up=1
      near_host=$host_pid
      near_partner=$partner_pid
      near_pool=$pool_entries
      near_nopool=$nopool_entries
      load --path veloway --entry "$pool_entries" --tests bulk1,bulk8,up1,rtt,conc \
        --proc "partner=$partner_pid" --proc "relay=$relay_pid" --proc "host=$host_pid"
    fi
    # The same relay 20 ms away from each end, through the delay line.
    "$bin/dp_delay" --target "127.0.0.1:$relay_port" --delay-ms 20 >"$work/delay_relay.out" 2>&1 &
    started+=($!)
    far_relay="http://127.0.0.1:$(wait_port "$work/delay_relay.out")"
    start_tunnel "$far_relay" "$work/keys_far" 1 _far || true
    far_pool=$pool_entries
    far_nopool=$nopool_entries
  else
    echo "== veloway: tunnel programs not built yet (no provider/consumer/relay in the tree)" >&2
  fi
fi

# New-stream latency, alternating the paths round by round; streams are
# spaced (as a user's clicks are) so that a pool can refill in between.
near_gap=20
far_gap=400
for round in 1 2; do
  if wants ssh; then
    echo "== latency round $round: ssh -D" >&2
    lat --path "ssh#$round" --entry "127.0.0.1:$socks_port" --socks-dest "$sink" \
      --latency-count "$latency_count" --latency-gap-ms $near_gap
    lat --path "ssh_far#$round" --entry "127.0.0.1:$far_socks" --socks-dest "$sink" \
      --latency-count "$far_count" --latency-gap-ms $far_gap
  fi
  if [ $tunnel_up -eq 1 ]; then
    echo "== latency round $round: veloway with and without the pool" >&2
    lat --path "veloway#$round" --entry "$near_pool" --latency-count "$latency_count" --latency-gap-ms $near_gap
    lat --path "veloway_nopool#$round" --entry "$near_nopool" --latency-count "$latency_count" \
      --latency-gap-ms $near_gap
    if [ -n "$far_pool" ]; then
      lat --path "veloway_far#$round" --entry "$far_pool" --latency-count "$far_count" --latency-gap-ms $far_gap
      lat --path "veloway_far_nopool#$round" --entry "$far_nopool" --latency-count "$far_count" \
        --latency-gap-ms $far_gap
    fi
  fi
  if wants direct; then
    lat --path "direct#$round" --entry "$sink" --latency-count "$latency_count" --latency-gap-ms $near_gap
  fi
done

# What ready streams cost while they wait: memory of each process per ready
# stream, and CPU over a window that holds one replacement of each (at the
# pool's 30 s age limit).
idle_line=""
if [ $tunnel_up -eq 1 ] && [ "$idle_pool" -gt 0 ]; then
  echo "== idle cost of $idle_pool ready streams" >&2
  touch "$work/idle.go"
  if wait_line "$work/partner.out" '^IDLE_BEFORE' >/dev/null; then
    sleep 0.3
    r0=($(rss_of "$near_partner") $(rss_of "$relay_pid") $(rss_of "$near_host"))
    for _ in $(seq 1 300); do grep -q '^IDLE_READY' "$work/partner.out" && break; sleep 0.1; done
    ready=$(awk '$1 == "IDLE_READY" { print $2 }' "$work/partner.out")
    sleep 1
    r1=($(rss_of "$near_partner") $(rss_of "$relay_pid") $(rss_of "$near_host"))
    c0=($(cpu_of "$near_partner") $(cpu_of "$relay_pid") $(cpu_of "$near_host"))
    sleep 32
    c1=($(cpu_of "$near_partner") $(cpu_of "$relay_pid") $(cpu_of "$near_host"))
    idle_line=$(awk -v n="$ready" -v a="${r0[*]}" -v b="${r1[*]}" -v c="${c0[*]}" -v d="${c1[*]}" 'BEGIN {
      split(a, r0, " "); split(b, r1, " "); split(c, c0, " "); split(d, c1, " ")
      split("partner relay host", name, " ")
      for (i = 1; i <= 3; i++) {
        printf "%s%s %.1f KiB, %.2f CPU ms/min", (i > 1 ? "; " : ""), name[i], (r1[i] - r0[i]) / n,
               (c1[i] - c0[i]) * 1000 / n / (32 / 60)
      }
      printf " (per ready stream, %d ready, 32 s window)", n
    }')
  fi
fi
echo
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
awk -F'\t' -v secs="$seconds" -v nconc="$conc" '
  $1 == "RESULT" { v[$3 SUBSEP $2] = $4; seen[$3] = 1 }
  END {
    n = split("bulk1_down_MBps bulk1_down_cpu_s_per_GB bulk1_down_cpu_by_process bulk8_down_MBps " \
              "bulk8_down_cpu_s_per_GB bulk8_down_cpu_by_process bulk1_up_MBps bulk1_up_cpu_s_per_GB " \
              "bulk1_up_cpu_by_process rtt_open_median_ms conc_ok conc_total_s conc_rss_KiB_per_stream", rows, " ")
    label["bulk1_down_MBps"] = "1 stream sink->client, MB/s"
    label["bulk1_down_cpu_s_per_GB"] = "  CPU s/GB (path processes)"
    label["bulk1_down_cpu_by_process"] = "  CPU s/GB by process"
    label["bulk8_down_MBps"] = "8 streams sink->client, MB/s"
    label["bulk8_down_cpu_s_per_GB"] = "  CPU s/GB (path processes)"
    label["bulk8_down_cpu_by_process"] = "  CPU s/GB by process"
    label["bulk1_up_MBps"] = "1 stream client->sink, MB/s"
    label["bulk1_up_cpu_s_per_GB"] = "  CPU s/GB (path processes)"
    label["bulk1_up_cpu_by_process"] = "  CPU s/GB by process"
    label["rtt_open_median_ms"] = "1-byte echo on an open stream, ms"
    label["conc_ok"] = nconc " concurrent streams ok"
    label["conc_total_s"] = "  total time, s"
    label["conc_rss_KiB_per_stream"] = "  RSS KiB per open stream"
    split("direct forward ssh veloway", paths, " ")
    for (i = 1; i <= n; i++) {
      r = rows[i]
      printf "%-36s", label[r]
      for (j = 1; j <= 4; j++) {
        c = ((r, paths[j]) in v) ? v[r, paths[j]] : "-"
        printf " | %s: %s", paths[j], c
      }
      printf "\n"
    }
    for (k in seen) if (k ~ /_error$/) for (j = 1; j <= 4; j++) if ((k, paths[j]) in v)
      printf "error: %s %s: %s\n", paths[j], k, v[k, paths[j]]
  }' "$results"
echo
echo "new stream to first echo, median / p99 ms (ok), by round:"
awk -F'\t' '
  $1 == "RESULT" { split($2, p, "#"); key = p[1]; if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
                   v[key, $3] = v[key, $3] (v[key, $3] == "" ? "" : "  ") $4 }
  END { for (i = 1; i <= n; i++) printf "  %-20s median %s | p99 %s | ok %s\n", order[i],
          v[order[i], "lat_median_ms"], v[order[i], "lat_p99_ms"], v[order[i], "lat_ok"] }' "$latres"
[ -n "$idle_line" ] && echo "idle pool: $idle_line"
