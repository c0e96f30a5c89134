#!/usr/bin/env bash
# Fills an application bundle's Contents/Resources with the stand-in web application:
#
#   node                              symlink to the Node.js found on PATH
#   web/                              the server and its page (a copy of webapp/web)
#   python/                           a virtual environment holding the halcyra package
#   bin/halcyra                       command-line entry to the package
#   skills/README.md                  what the worker's skills folder is for
#   licenses/THIRD_PARTY_NOTICES.md   what third-party code ships (none)
#
# Usage: webapp/assemble.sh RESOURCES_DIR
#
# Offline: the virtual environment is made without pip and the package is copied
# into it. Safe to run again over an earlier result; what it made is replaced whole.
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: $0 RESOURCES_DIR" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$1"
resources=$(cd "$1" && pwd)
system_python=/usr/bin/python3

node=$(command -v node || true)
if [[ -z "$node" || "$node" != /* ]]; then
  echo "assemble: no node on PATH; install Node.js 18 or later (Debian: nodejs)" >&2
  exit 1
fi
if [[ ! -x "$system_python" ]]; then
  echo "assemble: $system_python is missing; install Python 3.11 (Debian: python3)" >&2
  exit 1
fi

# Replaces $resources/$1 with what the function named $2 builds in a scratch folder,
# so an interrupted run never leaves half a folder under the final name.
replace_dir() {
  local name=$1 build=$2
  local scratch="$resources/.$name.new"
  rm -rf "$scratch"
  mkdir "$scratch"
  "$build" "$scratch"
  rm -rf "${resources:?}/$name"
  mv "$scratch" "$resources/$name"
}

# node: the system's runtime, by its absolute path, so the bundle follows updates.
rm -rf "${resources:?}/node"
ln -s "$node" "$resources/node"

build_web() {
  cp -R "$here/web/." "$1/"
}
replace_dir web build_web

build_python() {
  # The environment's own paths are found relative to its python at run time, so the
  # bundle can move; --without-pip keeps this offline.
  "$system_python" -m venv --without-pip "$1"
  local site
  site=$("$1/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  mkdir -p "$site"
  cp -R "$here/python/halcyra" "$site/halcyra"
  find "$site/halcyra" -name '__pycache__' -type d -prune -exec rm -rf {} +
}
# A venv records the folder it was made in (pyvenv.cfg, scripts); make it in place.
rm -rf "${resources:?}/python" "$resources/.python.new"
build_python "$resources/python"

build_bin() {
  cat >"$1/halcyra" <<'EOF'
#!/bin/sh
# Runs the halcyra package with the bundle's Python, wherever this script is linked
# from (the data folder links "bin" to the bundle's resources).
here=$(dirname "$(readlink -f "$0")")
exec "$here/../python/bin/python" -m halcyra "$@"
EOF
  chmod 755 "$1/halcyra"
}
replace_dir bin build_bin

build_skills() {
  cat >"$1/README.md" <<'EOF'
# Skills

Skills are instructions and small helpers the worker can load to carry out QA
tasks, one folder per skill. The shell links this folder into the data folder as
"skills" so the worker finds them there.

This build ships no skills: the stand-in worker only runs, records its sessions
and logs a heartbeat.
EOF
}
replace_dir skills build_skills

build_licenses() {
  cat >"$1/THIRD_PARTY_NOTICES.md" <<'EOF'
# Third-party notices

The web application in this bundle uses only the standard libraries of Node.js
and Python. It includes no third-party packages: nothing from npm and nothing
from the Python Package Index.

The bundle does not include the runtimes themselves. "node" is a link to the
Node.js installed on this system, and the Python environment in "python" uses
the system's Python 3. Their licenses come with their system packages (on
Debian: /usr/share/doc/nodejs/copyright and /usr/share/doc/python3/copyright).
EOF
}
replace_dir licenses build_licenses

echo "assemble: resources ready in $resources"
