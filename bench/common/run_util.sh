# Shell helpers of the benchmark scripts (sourced): stopping every process a
# script started, and loopback ports. The script sets `work` (a temp folder
# removed by cleanup) and adds the PID of each process it starts to `started`;
# it installs the traps itself:
#   trap cleanup EXIT; trap 'exit 130' INT TERM

# Children of a process (sshd serves each connection from forked children).
descendants() {
  local kids
  kids=$(ps -o pid= --ppid "$1" 2>/dev/null || true)
  for k in $kids; do
    descendants "$k"
    echo "$k"
  done
}

cleanup() {
  local all=()
  for p in "${started[@]}"; do
    all+=($(descendants "$p") "$p")
  done
  for p in "${all[@]}"; do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    local alive=0
    for p in "${all[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for p in "${all[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Waits (at most 15 s) for the first line of a file that matches an
# extended regular expression, and prints it.
wait_line() {
  local file="$1" pattern="$2" line=""
  for _ in $(seq 1 150); do
    line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null || true)
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  echo "nothing like '$pattern' in $file:" >&2
  cat "$file" >&2 || true
  return 1
}

# Waits for a "PORT <n>" line in a program's output file; prints n.
wait_port() {
  local line
  line=$(wait_line "$1" '^PORT [0-9]+') || return 1
  echo "${line#PORT }"
}

# Waits (at most 15 s) until something listens on 127.0.0.1:port.
wait_listen() {
  for _ in $(seq 1 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# A loopback port for a program that cannot listen on port 0. Drawn below
# the ephemeral range, so that no outgoing connection holds it meanwhile, and
# free of sockets in any state.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % (low - 20000)))
    [ -z "$(ss -Htan "sport = :$p")" ] && { echo "$p"; return 0; }
  done
  return 1
}

# The relay benchmarks' programs (bench/relay and bench/worker share them):
# builds veloway-relay, rb_client and rb_forward into $build as $build_type
# unless $build_first is 0, then sets relay_bin (RELAYBENCH_RELAY picks
# another relay program), client and forward_bin.
relay_bench_programs() {
  if [ "$build_first" -eq 1 ]; then
    echo "== building ($build_type, $build)" >&2
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DVELOWAY_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target veloway-relay rb_client rb_forward >&2
  fi
  relay_bin="${RELAYBENCH_RELAY:-$build/tools/relay/veloway-relay}"
  client="$build/bench/relay/rb_client"
  forward_bin="$build/bench/relay/rb_forward"
}
