#!/bin/sh
# Installs what the project needs from Debian's packages, only when missing.
# Run as root (or with sudo available) on Debian 12 or this machine's image.
set -eu

PACKAGES="g++ cmake ninja-build pkg-config zlib1g-dev libicu-dev qt6-base-dev \
libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev \
libgl-dev fonts-dejavu-core ca-certificates"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "Installing:$missing"
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y --no-install-recommends $missing; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends $missing
  fi
fi
