#!/bin/sh
# Builds the programs it runs, makes a sample program folder (demo/) with a "baza" of
# table files in earlier formats, runs the conversion program there (headless
# when there is no display) and shows the folders before and after.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh"
# Only the programs the demo runs (the tests are scripts/test.sh's).
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$ROOT/build" konwersja zeprim make_sample_db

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
start=$(date +%s)
# Without a display the program shows on Qt's offscreen platform, where an
# error box would wait for a click forever: stop it after a generous limit.
status=0
(cd /tmp && timeout 600 "$DEMO/konwersja") || status=$?
end=$(date +%s)
if [ "$status" -eq 124 ]; then
  echo "   did not close by itself within 600 s (stopped)" >&2
  exit 1
elif [ "$status" -ne 0 ]; then
  echo "   ended with status $status" >&2
  exit 1
fi
echo "   finished in about $((end - start)) s"
echo "== After the conversion"
show
if [ -z "$(ls -A "$DEMO/old" 2>/dev/null)" ]; then
  echo "   old/ holds no copy of baza" >&2
  exit 1
fi
ZEPRIM="$ROOT/build/tools/zeprim"
echo "== The window skips an encrypted table whose password nobody gives (pensje, password 'demo');"
echo "   the command-line tool takes it from a password file"
printf 'demo\n' > "$DEMO/passwords"
"$ZEPRIM" --password-file "$DEMO/passwords" upgrade "$DEMO/baza/pensje.dat" || true
rm -f "$DEMO"/baza/*.?up
echo "== Every table of baza, verified"
for t in "$DEMO"/baza/*.dat; do
  "$ZEPRIM" --password-file "$DEMO/passwords" verify "$t" && echo "   $(basename "$t"): sound"
done
echo "== Every converted table against its original in old/, value by value"
for t in "$DEMO"/old/*.dat; do
  name=$(basename "$t" .dat)
  "$ZEPRIM" --password-file "$DEMO/passwords" compare "$t" "$DEMO/baza/$name.dat" | sed 's/^/   /'
done
echo "== The first records of klienci (texts stored in code page 1250, shown in UTF-8)"
"$ZEPRIM" dump --columns Id,Nazwa,Opis,Rabat,Dodano --limit 3 "$DEMO/baza/klienci.dat"
echo "== The same as JSON lines"
"$ZEPRIM" dump --format json --columns Id,Nazwa,Opis,Rabat --limit 2 "$DEMO/baza/klienci.dat"
echo "== Everything into SQLite"
"$ZEPRIM" --password-file "$DEMO/passwords" export --force --sqlite "$DEMO/baza.db" "$DEMO/baza"
