#!/usr/bin/env bash
# Per-stream tunnel crypto on one core, beside OpenSSL's own Ed25519 signing
# and X25519 key agreement figures measured in the same run.
#   bench/tunnel_crypto/run.sh [build folder]   (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${1:-build}"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target tunnel_crypto_bench >/dev/null
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)

echo "== tunnel crypto ($(openssl version), one core)"
"${pin[@]}" "$dir/bench/tunnel_crypto/tunnel_crypto_bench" 2
echo "== baseline: openssl speed -seconds 2 ed25519"
"${pin[@]}" openssl speed -seconds 2 ed25519 2>/dev/null | grep -E "sign/s|Ed25519" | tail -2
echo "== baseline: openssl speed -seconds 2 ecdhx25519"
"${pin[@]}" openssl speed -seconds 2 ecdhx25519 2>/dev/null | grep -E "op/s|X25519" | tail -2
