#!/bin/sh
# Checks the include rules of the layers and the formatting, builds the project (warnings as
# errors) and runs every test: first a plain build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any
# failure. Sets up a fresh machine first (Debian packages).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"

JOBS=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=offscreen

status=0
echo "== Include rules of the layers"
"$ROOT/scripts/check_layers.sh" "$ROOT" || status=1

echo "== Formatting (.clang-format)"
unformatted=$(cd "$ROOT" && find platform support engine components tools app bench tests examples sqlite \
    \( -name '*.h' -o -name '*.cpp' \) -type f 2>/dev/null | sort |
  xargs clang-format --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "not formatted as .clang-format says (clang-format -i FILE):"
  echo "$unformatted" | sed 's/^/  /'
  status=1
fi

echo "== Build (RelWithDebInfo)"
"$ROOT/scripts/build.sh" "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPRIM_WERROR=ON
echo "== Tests"
(cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS") || status=1

echo "== Build (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$ROOT/scripts/build.sh" "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DZEPRIM_SANITIZE=ON \
  -DZEPRIM_BUILD_BENCH=OFF -DZEPRIM_WERROR=ON
echo "== Tests under the sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$ROOT/build-asan" && ctest --output-on-failure -j "$JOBS") || status=1

if [ "$status" -ne 0 ]; then
  echo "TESTS FAILED"
fi
exit "$status"
