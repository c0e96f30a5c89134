#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh Debug|Release [build-dir]
set -euo pipefail
config=${1:-Debug}
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${2:-$top/build/$(echo "$config" | tr '[:upper:]' '[:lower:]')}
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$config" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
