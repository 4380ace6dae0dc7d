#!/bin/sh
# Checks the #include lines of the source tree against the layers:
#   scripts/check_layers.sh [ROOT]
# Prints every include that breaks a rule and exits 1 when there is one.
#
# The rules, written once here:
# - The engine's folders form a stack (STACK, bottom first). A file of one of
#   them includes only its own folder and the folders below it.
# - The other product folders may include what OTHERS gives them.
# - Test code (a *_test.cpp, *_fuzz.cpp or *_bench.cpp file, a test helper
#   header *_test_*.h, anything under tests/ or bench/) may include any
#   folder of the project, but no product file includes test code. An
#   include in angle brackets counts as one in quotes.
# The CMake targets link in the same order (each folder library links only
# the ones below it), so a wrong include that slipped past here would not
# link either.
set -eu
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$ROOT"

STACK="platform engine/errors support engine/base engine/storage engine/core engine/repair"
STACK="$STACK engine/upgrade components"
OTHERS="
tools/legacy_writer: platform engine/errors support
tools/shared: components engine/errors
tools: tools/shared tools/legacy_writer $STACK
sqlite: components engine/errors tools/shared
app: $STACK
examples: components engine/errors
"

find platform support engine components tools app sqlite examples bench tests \
    \( -name '*.h' -o -name '*.cpp' \) -type f 2>/dev/null | sort |
awk -v stack="$STACK" -v others="$OTHERS" '
BEGIN {
  n = split(stack, layers, /[ \n]+/)
  for (i = 1; i <= n; i++) {
    if (layers[i] == "") continue
    below = below " " layers[i]
    allowed[layers[i]] = below " "
  }
  m = split(others, lines, "\n")
  for (i = 1; i <= m; i++) {
    if (lines[i] == "") continue
    colon = index(lines[i], ":")
    folder = substr(lines[i], 1, colon - 1)
    allowed[folder] = " " folder " " substr(lines[i], colon + 1) " "
    gsub(/[ \n]+/, " ", allowed[folder])
  }
  bad = 0
}
function folder_of(path) { sub(/\/[^\/]*$/, "", path); return path }
function base_of(path) { sub(/.*\//, "", path); return path }
function is_test(path) {
  return base_of(path) ~ /(_test|_fuzz|_bench)\.cpp$|_test_[a-z_]+\.h$|^(test|index_test)_[a-z_]*\.h$/ ||
         path ~ /^(tests|bench)\//
}
{
  file = $0
  dir = folder_of(file)
  test = is_test(file)
  if (!test && !(dir in allowed)) {
    print file ": folder " dir " has no rule in scripts/check_layers.sh"
    bad = 1
    next
  }
  line = 0
  while ((getline text < file) > 0) {
    line++
    # Both spellings: "engine/x.h" and <engine/x.h>.
    if (text !~ /^[ \t]*#[ \t]*include[ \t]*["<]/) continue
    inc = text
    sub(/^[^"<]*["<]/, "", inc)
    sub(/[">].*$/, "", inc)
    if (inc !~ /\//) continue  # beside the including file
    to = folder_of(inc)
    if (to !~ /^(platform|support|engine|components|tools|app|sqlite|bench|tests)(\/|$)/) continue
    if (test) continue
    if (is_test(inc)) {
      print file ":" line ": includes test code " inc
      bad = 1
    } else if (to != dir && index(allowed[dir], " " to " ") == 0) {
      print file ":" line ": includes " inc "; " dir "/ may include only" allowed[dir]
      bad = 1
    }
  }
  close(file)
}
END { exit bad }
'
