#!/usr/bin/env bash
# Sets up the machine, builds the debug configuration and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" Debug "$top/build/debug"
cd "$top/build/debug"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
