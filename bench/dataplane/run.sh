#!/usr/bin/env bash
# Builds the data-plane benchmark programs (build-bench, or $DPBENCH_BUILD) and measures,
# in one run, the same sink reached several ways: directly, through a plain
# TCP forwarder (the relay benchmark's baseline), through `ssh -D` to a
# private sshd on loopback, and through the Veloway tunnel (consumer port ->
# relay -> provider -> sink), with and without the partner's pool of ready
# streams. New-stream latency is measured on loopback and again with the
# relay 20 ms away from each end (sshd 40 ms away) through a user-space delay
# line, with raw bytes and as a browser opens a connection (SOCKS5 greeting,
# CONNECT, first echo; the tunnel's host forwards to microsocks), and a page
# load far away (for ssh -D also through the forwarder 20 ms from each end,
# the tunnel's shape). After one pass of every test, the throughput, latency and
# page figures are repeated in alternated rounds (ssh -D, ssh -D through the
# plain TCP forwarder "ssh_hop", the tunnel) and summed up as medians with
# min-max. Prints tables and stops everything it started.
#
#   bench/dataplane/run.sh [--seconds S] [--latency-count N] [--conc N] [--only direct,ssh,veloway]
#                          [--far-count N] [--idle-pool N] [--rounds N] [--round-latency-count N]
#                          [--trace-page] (each page's connections step by step, on stderr)
#                          [--no-build]   (use the programs already built)
# Streams go raw by default, as a host sends them through the project's relay;
# DPBENCH_WINDOW=1 has the partner offer the per-stream window (what a host
# on a Worker relay accepts), for comparing runs.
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
rounds=5
round_latency_count=100
page_trace=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --latency-count) latency_count="$2"; shift 2 ;;
    --conc) conc="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --no-build) build_first=0; shift ;;
    --trace-page) page_trace=(--trace 1); shift ;;
    --far-count) far_count="$2"; shift 2 ;;
    --idle-pool) idle_pool="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --round-latency-count) round_latency_count="$2"; shift 2 ;;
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
  # ssh -D on a free port to the sshd at port $1 (known hosts and log named
  # by $2); sets ssh_d_port and ssh_d_pid.
  ssh_d() {
    ssh_d_port=$(free_port)
    ssh -F /dev/null -N -D "127.0.0.1:$ssh_d_port" -c aes128-gcm@openssh.com \
      -i "$sshdir/user_key" -o IdentitiesOnly=yes -o BatchMode=yes -o ExitOnForwardFailure=yes \
      -o UserKnownHostsFile="$sshdir/known_hosts$2" -o StrictHostKeyChecking=accept-new \
      -p "$1" "$(id -un)@127.0.0.1" 2>"$sshdir/ssh$2.log" &
    ssh_d_pid=$!
    started+=($ssh_d_pid)
    wait_listen "$ssh_d_port"
  }
  ssh_d "$sshd_port" ""
  socks_port=$ssh_d_port ssh_pid=$ssh_d_pid
  load --path ssh --entry "127.0.0.1:$socks_port" --socks-dest "$sink" --tests bulk1,bulk8,up1,rtt,conc \
    --proc "ssh=$ssh_pid" --proc "sshd=$sshd_pid+"
  # The same sshd 40 ms away one way (the tunnel's two ends are 40 ms apart
  # through a relay 20 ms from each).
  "$bin/dp_delay" --target "127.0.0.1:$sshd_port" --delay-ms 40 >"$work/delay_ssh.out" 2>&1 &
  started+=($!)
  far_sshd=$(wait_port "$work/delay_ssh.out")
  ssh_d "$far_sshd" _far
  far_socks=$ssh_d_port
  # ssh -D with a hop in the middle, as the tunnel always has its relay: ssh
  # -> the plain TCP forwarder -> sshd.
  "$build/bench/relay/rb_forward" --to "127.0.0.1:$sshd_port" >"$work/forward_ssh.out" 2>&1 &
  hop_forward_pid=$!
  started+=($hop_forward_pid)
  hop_port=$(wait_port "$work/forward_ssh.out")
  ssh_d "$hop_port" _hop
  hop_socks=$ssh_d_port hop_ssh_pid=$ssh_d_pid
  # And far away in the tunnel's shape: the hop 20 ms from each end (ssh ->
  # delay -> forwarder -> delay -> sshd), for the new connection and the page.
  "$bin/dp_delay" --target "127.0.0.1:$sshd_port" --delay-ms 20 >"$work/delay_hop_sshd.out" 2>&1 &
  started+=($!)
  "$build/bench/relay/rb_forward" --to "127.0.0.1:$(wait_port "$work/delay_hop_sshd.out")" \
    >"$work/forward_far.out" 2>&1 &
  started+=($!)
  "$bin/dp_delay" --target "127.0.0.1:$(wait_port "$work/forward_far.out")" --delay-ms 20 \
    >"$work/delay_hop_ssh.out" 2>&1 &
  started+=($!)
  ssh_d "$(wait_port "$work/delay_hop_ssh.out")" _hop_far
  hop_far_socks=$ssh_d_port
fi

# Starts a host and a partner program on the relay at $1 with keys file $2
# and $3 rooms, the host's target $tunnel_target (the sink unless set), the
# partner on $partner_relay if set (once: it is cleared); sets host_pid,
# partner_pid, pool_entries, nopool_entries, optimistic_entries.
start_tunnel() {
  local relay="$1" keys="$2" nrooms="$3" tag="$4"
  shift 4
  "$bin/dp_host" --relay "$relay" --target "${tunnel_target:-$sink}" --rooms "$nrooms" --keys "$keys" \
    >"$work/host$tag.out" 2>&1 &
  host_pid=$!
  started+=($host_pid)
  local partner_at="${partner_relay:-$relay}"
  partner_relay=""
  "$bin/dp_partner" --relay "$partner_at" --keys "$keys" --window "${DPBENCH_WINDOW:-0}" "$@" >"$work/partner$tag.out" 2>&1 &
  partner_pid=$!
  started+=($partner_pid)
  pool_entries=""
  for _ in $(seq 1 600); do
    pool_entries=$(awk '$1 == "PORTS" { print $2; exit }' "$work/partner$tag.out" 2>/dev/null || true)
    [ -n "$pool_entries" ] && break
    sleep 0.1
  done
  nopool_entries=$(awk '$1 == "NOPOOL" { print $2; exit }' "$work/partner$tag.out" 2>/dev/null || true)
  optimistic_entries=$(awk '$1 == "OPTIMISTIC" { print $2; exit }' "$work/partner$tag.out" 2>/dev/null || true)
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
    # The same relay 20 ms away from each end: the host's way to it and the
    # partner's are two delay lines, as the two ends' networks are apart (and
    # as ssh_hop's two are).
    "$bin/dp_delay" --target "127.0.0.1:$relay_port" --delay-ms 20 >"$work/delay_relay.out" 2>&1 &
    started+=($!)
    "$bin/dp_delay" --target "127.0.0.1:$relay_port" --delay-ms 20 >"$work/delay_relay_partner.out" 2>&1 &
    started+=($!)
    far_relay="http://127.0.0.1:$(wait_port "$work/delay_relay.out")"
    far_relay_partner="http://127.0.0.1:$(wait_port "$work/delay_relay_partner.out")"
    partner_relay=$far_relay_partner
    start_tunnel "$far_relay" "$work/keys_far" 1 _far || true
    far_pool=$pool_entries
    far_nopool=$nopool_entries
    # As a browser meets it: the host's proxy is microsocks, and the partner
    # runs a consumer that answers CONNECTs optimistically beside the usual.
    ms_port=$(free_port)
    microsocks -i 127.0.0.1 -p "$ms_port" >"$work/microsocks.out" 2>&1 &
    started+=($!)
    wait_listen "$ms_port"
    tunnel_target="127.0.0.1:$ms_port"
    socks_near_pool="" socks_near_opt="" socks_far_pool="" socks_far_opt=""
    if start_tunnel "http://127.0.0.1:$relay_port" "$work/keys_socks" 1 _socks --optimistic 1; then
      socks_near_pool=$pool_entries
      socks_near_opt=$optimistic_entries
    fi
    partner_relay=$far_relay_partner
    if start_tunnel "$far_relay" "$work/keys_socks_far" 1 _socks_far --optimistic 1; then
      socks_far_pool=$pool_entries
      socks_far_opt=$optimistic_entries
    fi
    tunnel_target=""
  else
    echo "== veloway: tunnel programs not built yet (no provider/consumer/relay in the tree)" >&2
  fi
fi

# Alternated rounds: each round measures every path once, so that a slow
# minute of the shared machine hits all paths alike; the summary gives the
# median of the rounds and their range. Streams are spaced (as a user's clicks
# are) so that a pool can refill in between.
near_gap=20
far_gap=400
roundres="$work/rounds.tsv"
: >"$roundres"
rl() { "$bin/dp_load" "$@" | tee -a "$roundres" >&2; }
bulk_tests=bulk1,bulk8,up1
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds" >&2
  if wants ssh; then
    rl --path "ssh#$round" --entry "127.0.0.1:$socks_port" --socks-dest "$sink" --tests "$bulk_tests" \
      --seconds "$seconds" --proc "ssh=$ssh_pid" --proc "sshd=$sshd_pid+"
    rl --path "ssh_hop#$round" --entry "127.0.0.1:$hop_socks" --socks-dest "$sink" --tests "$bulk_tests" \
      --seconds "$seconds" --proc "ssh=$hop_ssh_pid" --proc "sshd=$sshd_pid+" --proc "forward=$hop_forward_pid"
    rl --path "ssh#$round" --tests latency --entry "127.0.0.1:$socks_port" --socks-dest "$sink" \
      --latency-count "$round_latency_count" --latency-gap-ms $near_gap
    rl --path "ssh#$round" --tests latency --lat-metric socks_new --entry "127.0.0.1:$socks_port" \
      --socks-dest "$sink" --latency-count "$round_latency_count" --latency-gap-ms $near_gap
    rl --path "ssh#$round" --tests latency --lat-metric far --entry "127.0.0.1:$far_socks" --socks-dest "$sink" \
      --latency-count "$far_count" --latency-gap-ms $far_gap
    rl --path "ssh#$round" --tests latency --lat-metric socks_new_far --entry "127.0.0.1:$far_socks" \
      --socks-dest "$sink" --latency-count "$far_count" --latency-gap-ms $far_gap
    rl --path "ssh#$round" --tests page --entry "127.0.0.1:$far_socks" --socks-dest "$sink" "${page_trace[@]}"
    rl --path "ssh_hop#$round" --tests latency --lat-metric socks_new_far --entry "127.0.0.1:$hop_far_socks" \
      --socks-dest "$sink" --latency-count "$far_count" --latency-gap-ms $far_gap
    rl --path "ssh_hop#$round" --tests page --entry "127.0.0.1:$hop_far_socks" --socks-dest "$sink" "${page_trace[@]}"
  fi
  if [ $tunnel_up -eq 1 ]; then
    rl --path "veloway#$round" --entry "$near_pool" --tests "$bulk_tests" --seconds "$seconds" \
      --proc "partner=$near_partner" --proc "relay=$relay_pid" --proc "host=$near_host"
    rl --path "veloway#$round" --tests latency --entry "$near_pool" --latency-count "$round_latency_count" \
      --latency-gap-ms $near_gap
    rl --path "veloway_nopool#$round" --tests latency --entry "$near_nopool" \
      --latency-count "$round_latency_count" --latency-gap-ms $near_gap
    if [ -n "$far_pool" ]; then
      rl --path "veloway#$round" --tests latency --lat-metric far --entry "$far_pool" \
        --latency-count "$far_count" --latency-gap-ms $far_gap
      rl --path "veloway_nopool#$round" --tests latency --lat-metric far --entry "$far_nopool" \
        --latency-count "$far_count" --latency-gap-ms $far_gap
    fi
    for kind in pool opt; do
      name=veloway
      [ $kind = opt ] && name=veloway_optimistic
      near_entry=$socks_near_pool far_entry=$socks_far_pool
      [ $kind = opt ] && near_entry=$socks_near_opt far_entry=$socks_far_opt
      if [ -n "$near_entry" ]; then
        rl --path "$name#$round" --tests latency --lat-metric socks_new --entry "$near_entry" --socks-dest "$sink" \
          --latency-count "$round_latency_count" --latency-gap-ms $near_gap
      fi
      if [ -n "$far_entry" ]; then
        rl --path "$name#$round" --tests latency --lat-metric socks_new_far --entry "$far_entry" \
          --socks-dest "$sink" --latency-count "$far_count" --latency-gap-ms $far_gap
        rl --path "$name#$round" --tests page --entry "$far_entry" --socks-dest "$sink" "${page_trace[@]}"
      fi
    done
  fi
  if wants direct; then
    rl --path "direct#$round" --tests latency --entry "$sink" --latency-count "$round_latency_count" \
      --latency-gap-ms $near_gap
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
echo "alternated rounds ($rounds): median (min-max) per path"
awk -F'\t' '
  # One round'"'"'s value of metric m on the path named by round tag t ("ssh#3").
  function add(m, t, v,   p, path) {
    split(t, p, "#"); path = p[1]
    if (!((m, path) in n)) { if (!(m in seenm)) { morder[++nm] = m; seenm[m] = 1 }
                             if (!(path in seenp)) { porder[++np] = path; seenp[path] = 1 } }
    vals[m, path, ++n[m, path]] = v
  }
  $1 == "RESULT" && $4 ~ /^-?[0-9.]+$/ { add($3, $2, $4 + 0) }
  # The two ends alone (the middle hop, relay or forwarder, left out): what
  # the tunnel'"'"'s partner and host cost against ssh and sshd, per round.
  $1 == "RESULT" && $3 ~ /_cpu_by_process$/ {
    m = $3; sub(/_cpu_by_process$/, "_ends_cpu_s_per_GB", m)
    ends = 0; k = split($4, parts, " ")
    for (i = 1; i <= k; i++) { split(parts[i], kv, "="); if (kv[1] != "relay" && kv[1] != "forward") ends += kv[2] }
    add(m, $2, ends)
  }
  $1 == "RESULT" && $3 ~ /_ok$/ { split($4, q, "/"); if (q[1] != q[2]) bad[$2 " " $3] = $4 }
  $1 == "RESULT" && $3 ~ /_error$/ { bad[$2 " " $3] = $4 }
  function med(m, path,   k, i, j, t, a) {
    k = n[m, path]
    for (i = 1; i <= k; i++) a[i] = vals[m, path, i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return sprintf("%g (%g-%g)", (k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2), a[1], a[k])
  }
  END {
    for (i = 1; i <= nm; i++) {
      line = sprintf("  %-28s", morder[i])
      for (j = 1; j <= np; j++) if ((morder[i], porder[j]) in n) line = line sprintf(" | %s: %s", porder[j], med(morder[i], porder[j]))
      print line
    }
    for (k in bad) printf "  not all ok: %s %s\n", k, bad[k]
  }' "$roundres"
[ -n "$idle_line" ] && echo "idle pool: $idle_line"
