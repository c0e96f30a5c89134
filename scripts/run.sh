#!/usr/bin/env bash
# Sets up the machine, builds the release configuration, assembles Halcyra.app
# and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" Release "$top/build/release"
exec "$top/build/release/Halcyra.app/Contents/MacOS/Halcyra" "$@"
