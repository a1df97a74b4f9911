#!/usr/bin/env bash
# Installs what is missing, builds and starts the relay server.
#   scripts/run.sh [--listen HOST:PORT]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh veloway-relay | tail -n 1)
exec "$dir/tools/relay/veloway-relay" "$@"
