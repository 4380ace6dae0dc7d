#!/bin/sh
# Makes the sample database, converts it and runs the example on it; then
# checks that the example's change is there and the table verifies clean.
#   run_example.sh BUILD_DIR EXAMPLE MAKE_SAMPLE_DB ZEPRIM_TOOL
set -eu
BUILD=$1 EXAMPLE=$2 MAKE=$3 TOOL=$4
WORK=$(mktemp -d "$BUILD/example.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$MAKE" --versions 1.04 "$WORK/baza" >/dev/null
"$TOOL" upgrade "$WORK/baza/notatki.dat" >/dev/null 2>&1
OUT=$("$EXAMPLE" "$WORK/baza" 6)
echo "$OUT"
echo "$OUT" | grep -q "^note 6: Notatka 6 – źródło$"
echo "$OUT" | grep -q "^memo: .* first line: Linia 0 notatki 6: zażółć gęślą jaźń.$"
echo "$OUT" | grep -q "^now: Przeczytana – 6 (Id 6)$"
"$TOOL" verify "$WORK/baza/notatki"
