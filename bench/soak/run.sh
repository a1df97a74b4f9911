#!/usr/bin/env bash
# Soak run of one session (see soak.mjs): builds the relay and the
# development server in the build folder, then runs the traffic in a network
# namespace of its own that has only loopback, so that nothing of the run can
# reach another address. Needs root (or unprivileged user namespaces).
#
#   bench/soak/run.sh [--build DIR] [--no-build] [soak.mjs options: --minutes 10 ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
build_first=1
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --no-build) build_first=0; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ $build_first -eq 1 ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >&2
  cmake --build "$build" --target veloway-relay veloway-devserver >&2
fi
relay=$(find "$build" -type f -name veloway-relay -perm -u+x | head -n 1)
devserver=$(find "$build" -type f -name veloway-devserver -perm -u+x | head -n 1)
[ -n "$relay" ] && [ -n "$devserver" ] || { echo "soak: veloway-relay and veloway-devserver must be built in $build" >&2; exit 2; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
unshare_flags=(-n)
[ "$(id -u)" -eq 0 ] || unshare_flags=(-r -n)
exec unshare "${unshare_flags[@]}" -- sh -c 'ip link set lo up && exec node "$@"' sh \
  "$root/bench/soak/soak.mjs" --relay "$relay" --devserver "$devserver" --microsocks "$(command -v microsocks)" "${args[@]}"
