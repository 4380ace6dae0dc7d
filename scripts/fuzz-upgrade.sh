#!/bin/sh
# Long fuzzing of the whole upgrade of damaged earlier tables (upgrade_fuzz):
#   scripts/fuzz-upgrade.sh [SECONDS] [libFuzzer options...]
# Builds the libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz (once), then runs it for SECONDS
# (default 600) on one core, starting from the checked-in seed corpus. New
# inputs go to build-fuzz/upgrade-corpus, findings (crash-*, leak-*,
# timeout-*, oom-*) to build-fuzz/upgrade-findings; copy a finding into
# tests/fuzz/corpus/upgrade_fuzz once it is fixed, so that CTest replays it.
# Not part of scripts/test.sh: it takes a core for as long as it runs.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_TO_RUN=${1:-600}
[ $# -gt 0 ] && shift
BUILD="$ROOT/build-fuzz"

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEPRIM_BUILD_FUZZ=ON -DZEPRIM_BUILD_APP=OFF -DZEPRIM_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$BUILD" upgrade_fuzz

CORPUS="$BUILD/upgrade-corpus"
FINDINGS="$BUILD/upgrade-findings"
mkdir -p "$CORPUS" "$FINDINGS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The first folder receives what the run finds new; the seeds are only read.
"$BUILD/tests/fuzz/upgrade_fuzz" "$CORPUS" "$ROOT/tests/fuzz/corpus/upgrade_fuzz" \
  -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$FINDINGS/" "$@"
