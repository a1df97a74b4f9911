#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 in build-fuzz/ and runs the
# invite reader's fuzzer.
#   scripts/fuzz.sh [seconds]     (default 60)
# New inputs collect in build-fuzz/fuzz-corpus/ (the seeds in
# tools/fuzz/corpus/ stay untouched); crashes land in build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
dir=build-fuzz
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELOWAY_BUILD_TESTS=OFF -DVELOWAY_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target parse_invite_fuzz
mkdir -p "$dir/fuzz-corpus" "$dir/fuzz-artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$dir/tools/fuzz/parse_invite_fuzz" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$dir/fuzz-artifacts/" \
  "$dir/fuzz-corpus" tools/fuzz/corpus
