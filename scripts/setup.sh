#!/usr/bin/env bash
# Installs the Debian packages Halcyra needs to build, test and run.
# Checks first and installs only what is missing; runs apt-get update at most once.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libglib2.0-dev libplist-dev libasio-dev nlohmann-json3-dev libcurl4-openssl-dev
  libicu-dev libpcre2-dev libzip-dev libssl-dev
  libgtk-4-dev libwebkitgtk-6.0-dev
  # the tool that encodes the spinner's symbolic icon as a PNG at build time, and the image
  # loader it reads the theme's SVG with
  libgtk-4-bin librsvg2-common
  # Xlib to centre a dialog without a parent, and GTK's OpenGL dispatch to tell a software
  # renderer (both come with GTK's headers; named because the shell links them itself)
  libx11-dev libepoxy-dev
  # dictation: audio capture and decoding, and the on-device speech engine with its
  # English model and recordings for tests
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good libpocketsphinx-dev pocketsphinx-en-us pocketsphinx-testdata
  pulseaudio gstreamer1.0-pulseaudio
  # the runtimes the bundle's web application runs on, and the tools its tests use
  nodejs python3 python3-venv curl sqlite3 unzip
  # the page's test in a real WebKit view, under a virtual display
  python3-gi gir1.2-webkit-6.0 xvfb xauth
  # a private session bus for the single-instance test
  dbus
  # an accessibility bus (at-spi's configuration and registry) advertised on a test's
  # display with xprop, for the alert test without a session bus
  at-spi2-core x11-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev
  # the fuzz targets: clang with libFuzzer and the sanitizers' runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "setup: missing packages: ${missing[*]}; run this script as root to install them." >&2
    exit 1
  fi
else
  sudo=()
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A package list that has never been fetched (fresh machine) makes every missing
# package look unknown; fetch it once, and only when it is needed.
if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
