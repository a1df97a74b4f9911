#!/usr/bin/env bash
# Installs what is missing, builds and starts the desktop program.
#   scripts/run.sh
# It needs a graphical display; on a server, run the relay program
# (tools/relay/veloway-relay) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=$(bash scripts/build.sh veloway | tail -n 1)
exec "$dir/app/veloway" "$@"
