#!/usr/bin/env bash
# Configures and builds one build folder.
#   scripts/build.sh [--sanitize=address|thread] [cmake targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
targets=()
for a in "$@"; do
  case "$a" in
    --sanitize=*) sanitize="${a#--sanitize=}" ;;
    *) targets+=("$a") ;;
  esac
done
dir=build
[ -n "$sanitize" ] && dir="build-$sanitize"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DVELOWAY_SANITIZE="$sanitize" >&2
fi
jobs=$(nproc)
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >&2
else
  cmake --build "$dir" -j "$jobs" >&2
fi
echo "$dir"
