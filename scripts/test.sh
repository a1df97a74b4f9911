#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh                      the normal build
#   scripts/test.sh --sanitize=address   the same tests under ASan + UBSan
#   scripts/test.sh --sanitize=thread    the same tests under TSan
# Extra arguments after "--" go to ctest (for example -R Hub).
set -euo pipefail
cd "$(dirname "$0")/.."
build_args=()
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; ctest_args=("$@"); break ;;
    *) build_args+=("$1"); shift ;;
  esac
done
bash scripts/setup.sh
dir=$(bash scripts/build.sh "${build_args[@]}" | tail -n 1)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# Caches that GTK's font and script libraries keep for the life of the
# desktop program are not leaks of ours.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/support/lsan.supp}"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "${ctest_args[@]}"
