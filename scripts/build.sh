#!/bin/sh
# Configures and builds one build folder: scripts/build.sh DIR [cmake options]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: scripts/build.sh DIR [cmake options]" >&2
  exit 2
fi
DIR=$1
shift
cmake -S "$ROOT" -B "$DIR" -G Ninja "$@" >/dev/null
ninja -C "$DIR"
