#!/usr/bin/env bash
# Installs every package the build and the tests use. Safe to run again: it only calls apt-get when
# something is missing, so a machine that already has everything starts building at once.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache mold pkg-config git python3
  libboost-dev libboost-stacktrace-dev libgcc-12-dev
  nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev ca-certificates openssl
  libsqlite3-dev libpcre2-dev libutf8proc-dev libicu-dev
  libgtest-dev libgmock-dev googletest
  ffmpeg tzdata minisign
  libsndfile1-dev python3-onnx python3-numpy
  libsecret-1-dev gnome-keyring libsecret-tools dbus-daemon dbus-bin libglib2.0-bin
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libzip-dev libgif-dev
  libpugixml-dev libgumbo-dev libfreetype-dev
  # The desktop program, its web UI's font and the tests that run it under Xvfb and in Chromium.
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-inter xvfb xauth imagemagick chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm fetches the packages that Debian lacks (below). A Node.js from elsewhere brings its own npm,
# and Debian's npm package would clash with it, so Debian's is only asked for when there is none.
if ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime and whisper-cli, from npm packages into the build tree (nothing to do when present).
bash "$(dirname "$0")/install-third-party.sh"

# The web UI's packages, exactly as the lockfile lists them; again only when the lockfile changed.
ui="$(dirname "$0")/../ui"
if [ ! -f "$ui/node_modules/.package-lock.json" ] || [ "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]; then
  echo "install-deps: npm ci in ui/"
  (cd "$ui" && npm ci --no-audit --no-fund)
fi
