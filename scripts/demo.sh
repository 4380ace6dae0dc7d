#!/bin/sh
# Builds the project, makes a sample program folder (demo/) with a "baza" of
# table files in earlier formats, runs the conversion program there (headless
# when there is no display) and shows the folders before and after.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

DEMO="$ROOT/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/baza"
"$ROOT/build/tools/make_sample_db" "$DEMO/baza"
cp "$ROOT/build/app/konwersja" "$DEMO/konwersja"

show() {
  for d in baza old; do
    if [ -d "$DEMO/$d" ]; then
      echo "  $d/:"
      (cd "$DEMO/$d" && ls -la | tail -n +2 | sed 's/^/    /')
    else
      echo "  $d/: (none)"
    fi
  done
}

echo "== Before the conversion"
show
echo "== Running $DEMO/konwersja"
start=$(date +%s.%N)
(cd /tmp && "$DEMO/konwersja")
end=$(date +%s.%N)
echo "   finished in $(echo "$end - $start" | bc 2>/dev/null || echo "?") s"
echo "== After the conversion"
show
if [ -x "$ROOT/build/tools/zeprim" ]; then
  echo "== Tables of baza after the conversion"
  for t in "$DEMO"/baza/*.dat; do
    "$ROOT/build/tools/zeprim" verify "$t" || true
  done
fi
