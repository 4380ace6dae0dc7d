#!/bin/sh
# Test of scripts/check_layers.sh: a copy of the tree passes; the same copy
# with one wrong include planted fails, naming the file, for each case below.
#   scripts/check_layers_test.sh [ROOT]
set -eu
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
CHECK="$ROOT/scripts/check_layers.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

copy_tree() {
  rm -rf "$WORK/tree"
  mkdir -p "$WORK/tree"
  (cd "$ROOT" && find platform support engine components tools app bench tests \
      \( -name '*.h' -o -name '*.cpp' \) -type f -print0 | tar --null -T - -cf -) |
    tar -xf - -C "$WORK/tree"
}

copy_tree
if ! "$CHECK" "$WORK/tree" >"$WORK/out"; then
  echo "FAIL: the unchanged tree does not pass:"
  cat "$WORK/out"
  exit 1
fi

failed=0
# file into which the include is planted | the include
while IFS='|' read -r file include; do
  copy_tree
  case "$include" in
  "<"*) printf '#include %s\n' "$include" >>"$WORK/tree/$file" ;;
  *) printf '#include "%s"\n' "$include" >>"$WORK/tree/$file" ;;
  esac
  if "$CHECK" "$WORK/tree" >"$WORK/out"; then
    echo "FAIL: $file including $include passed the check"
    failed=1
  elif ! grep -q "^$file:" "$WORK/out"; then
    echo "FAIL: $file including $include failed without naming the file:"
    cat "$WORK/out"
    failed=1
  else
    echo "ok: $file including $include is refused"
  fi
done <<'CASES'
engine/storage/data_file.cpp|engine/core/data_table.h
engine/errors/engine_error.cpp|engine/base/data_engine.h
support/field_value.cpp|engine/storage/data_file.h
engine/core/data_cursor.cpp|engine/upgrade/table_upgrade.h
engine/repair/table_repair.h|engine/upgrade/upgrade_repair.h
platform/os_file.cpp|tests/support/temp_folder.h
tools/make_sample_db.cpp|tests/support/temp_folder.h
components/zeprim_table.cpp|engine/core/core_test_support.h
engine/storage/data_file.cpp|<engine/core/data_table.h>
engine/storage/testable_names.cpp|engine/core/data_table.h
CASES

# A new folder must be given a rule before it holds product code.
copy_tree
mkdir -p "$WORK/tree/engine/extra"
printf '#include "engine/core/data_table.h"\n' >"$WORK/tree/engine/extra/extra.cpp"
if "$CHECK" "$WORK/tree" >/dev/null; then
  echo "FAIL: a folder without a rule passed the check"
  failed=1
else
  echo "ok: a folder without a rule is refused"
fi
exit "$failed"
