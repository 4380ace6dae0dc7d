#!/bin/sh
# The full kill test of the conversion: builds conversion_kill_test in a
# build folder of its own and runs it over a larger sample database with
# many more kill points than the test suite uses.
#
#   scripts/kill-test.sh [BUILD_DIR] [POINTS] [RECORDS_PER_TABLE]
#
# POINTS 0 kills the run before every one of its file-changing calls.
# Defaults: build-kill, 400 points, 1000 records per table (six tables).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-$ROOT/build-kill}
POINTS=${2:-400}
RECORDS=${3:-1000}
cmake -S "$ROOT" -B "$DIR" -G Ninja -DZEPRIM_BUILD_APP=OFF -DZEPRIM_BUILD_BENCH=OFF >/dev/null
ninja -C "$DIR" conversion_kill_test
echo "== $POINTS kill points, $RECORDS records per table"
ZEPRIM_KILL_POINTS=$POINTS ZEPRIM_KILL_RECORDS=$RECORDS "$DIR/conversion_kill_test"
