#!/bin/sh
# Installs what the project needs from Debian's packages, only when missing.
# Run as root (or with sudo available) on Debian 12 or this machine's image.
set -eu

PACKAGES="g++ cmake ninja-build pkg-config zlib1g-dev libicu-dev qt6-base-dev \
libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev \
libgl-dev fonts-dejavu-core ca-certificates libsqlite3-dev sqlite3 clang-format \
postgresql libpq-dev"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "Installing:$missing"
  SUDO=""
  if [ "$(id -u)" != "0" ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup.sh: missing packages:$missing; run as root or install sudo" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  # Passed through env: sudo drops the caller's environment, and a debconf
  # question would stop an unattended run.
  APT="$SUDO env DEBIAN_FRONTEND=noninteractive apt-get"
  # A fresh image has no package lists (or stale ones): refresh them only when
  # the install fails for that reason.
  if ! $APT install -y --no-install-recommends $missing; then
    $APT update
    $APT install -y --no-install-recommends $missing
  fi
fi
