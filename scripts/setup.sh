#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run, test and
# benchmark. Safe to run again: it returns at once when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth libxtst-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  microsocks procps iproute2 desktop-file-utils libxml2-utils
  dpkg-dev lintian appstream
  wrk nginx-light openssh-server openssh-client time
  chromium fonts-wqy-microhei
)
# Node for the page tests: Debian's, unless a Node is already installed (a
# distribution of Node brings its own npm, which Debian's npm would clash with).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The page tests' npm packages, exactly as their lockfile pins them.
install_page_test_packages() {
  local dir="$here/tests/page"
  if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules/playwright-core" ]; then
    echo "setup: installing the page tests' npm packages" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_page_test_packages
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_page_test_packages
