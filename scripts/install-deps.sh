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
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
