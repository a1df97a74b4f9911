#!/usr/bin/env bash
# Builds the Debian packages veloway and veloway-relay (CPack, from the same
# install rules as `cmake --install`; dependencies computed by
# dpkg-shlibdeps) into build/packages/.
#   scripts/package.sh
# Install them with apt, which fetches what they depend on:
#   sudo apt install ./build/packages/veloway_*.deb ./build/packages/veloway-relay_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh veloway veloway-relay | tail -n 1)
out="$PWD/$dir/packages"
rm -rf "$out"
mkdir -p "$out"
(cd "$dir" && cpack -G DEB -B "$out" >&2)
# CPack's staging folders; only the packages stay.
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
