#!/usr/bin/env bash
# Builds the data-plane benchmark programs (build-bench, or $DPBENCH_BUILD) and measures,
# in one run, the same sink reached three ways: directly, through `ssh -D` to
# a private sshd on loopback, and through the Veloway tunnel (consumer port ->
# relay -> provider -> sink). Prints a table and stops everything it started.
#
#   bench/dataplane/run.sh [--seconds S] [--latency-count N] [--conc N] [--only direct,ssh,veloway]
#                          [--no-build]   (use the programs already built)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="${DPBENCH_BUILD:-$root/build-bench}"
seconds=2
latency_count=300
conc=500
only="direct,ssh,veloway"
build_first=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --latency-count) latency_count="$2"; shift 2 ;;
    --conc) conc="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --no-build) build_first=0; shift ;;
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
  targets=(dp_sink dp_load)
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

"$bin/dp_sink" >"$work/sink.out" 2>&1 &
started+=($!)
sink_port=$(wait_port "$work/sink.out")
sink="127.0.0.1:$sink_port"

if wants direct; then
  echo "== direct: client -> sink" >&2
  load --path direct --entry "$sink"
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
  load --path ssh --entry "127.0.0.1:$socks_port" --socks-dest "$sink" \
    --proc "ssh=$ssh_pid" --proc "sshd=$sshd_pid+"
fi

if wants veloway; then
  if [ $have_veloway -eq 1 ]; then
    echo "== veloway: client -> consumer -> relay -> provider -> sink ($rooms room(s))" >&2
    "$bin/dp_relay" --listen 127.0.0.1:0 >"$work/relay.out" 2>&1 &
    relay_pid=$!
    started+=($relay_pid)
    relay="http://127.0.0.1:$(wait_port "$work/relay.out")"
    "$bin/dp_host" --relay "$relay" --target "$sink" --rooms "$rooms" --keys "$work/keys" >"$work/host.out" 2>&1 &
    host_pid=$!
    started+=($host_pid)
    "$bin/dp_partner" --relay "$relay" --keys "$work/keys" >"$work/partner.out" 2>&1 &
    partner_pid=$!
    started+=($partner_pid)
    entries=""
    for _ in $(seq 1 200); do
      entries=$(awk '$1 == "PORTS" { print $2; exit }' "$work/partner.out" 2>/dev/null || true)
      [ -n "$entries" ] && break
      sleep 0.1
    done
    if [ -z "$entries" ]; then
      echo "tunnel did not come up" >&2
      cat "$work/host.out" "$work/partner.out" >&2
    else
      load --path veloway --entry "$entries" \
        --proc "partner=$partner_pid" --proc "relay=$relay_pid" --proc "host=$host_pid"
    fi
  else
    echo "== veloway: tunnel programs not built yet (no provider/consumer/relay in the tree)" >&2
  fi
fi

echo
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
awk -F'\t' -v secs="$seconds" -v nlat="$latency_count" -v nconc="$conc" '
  $1 == "RESULT" { v[$3 SUBSEP $2] = $4; seen[$3] = 1 }
  END {
    n = split("bulk1_down_MBps bulk1_down_cpu_s_per_GB bulk8_down_MBps bulk8_down_cpu_s_per_GB " \
              "bulk1_up_MBps bulk1_up_cpu_s_per_GB lat_median_ms lat_p99_ms lat_ok rtt_open_median_ms " \
              "conc_ok conc_total_s conc_rss_KiB_per_stream", rows, " ")
    label["bulk1_down_MBps"] = "1 stream sink->client, MB/s"
    label["bulk1_down_cpu_s_per_GB"] = "  CPU s/GB (path processes)"
    label["bulk8_down_MBps"] = "8 streams sink->client, MB/s"
    label["bulk8_down_cpu_s_per_GB"] = "  CPU s/GB (path processes)"
    label["bulk1_up_MBps"] = "1 stream client->sink, MB/s"
    label["bulk1_up_cpu_s_per_GB"] = "  CPU s/GB (path processes)"
    label["lat_median_ms"] = "new stream to 1st echo, median ms"
    label["lat_p99_ms"] = "new stream to 1st echo, p99 ms"
    label["lat_ok"] = "  streams ok (sequential)"
    label["rtt_open_median_ms"] = "1-byte echo on an open stream, ms"
    label["conc_ok"] = nconc " concurrent streams ok"
    label["conc_total_s"] = "  total time, s"
    label["conc_rss_KiB_per_stream"] = "  RSS KiB per open stream"
    split("direct ssh veloway", paths, " ")
    head["direct"] = "direct"; head["ssh"] = "ssh -D (aes128-gcm)"; head["veloway"] = "Veloway"
    printf "%-36s %-22s %-24s %s\n", "(" secs " s windows, " nlat " sequential streams)", head["direct"], head["ssh"], head["veloway"]
    for (i = 1; i <= n; i++) {
      r = rows[i]
      printf "%-36s", label[r]
      for (j = 1; j <= 3; j++) {
        c = ((r, paths[j]) in v) ? v[r, paths[j]] : "-"
        printf " %-" (j == 1 ? 22 : 24) "s", c
      }
      printf "\n"
    }
    for (k in seen) if (k ~ /_error$/) for (j = 1; j <= 3; j++) if ((k, paths[j]) in v)
      printf "error: %s %s: %s\n", paths[j], k, v[k, paths[j]]
  }' "$results"
