#!/bin/sh
# Installs the library into a scratch prefix and builds the example from
# there twice, through pkg-config and through find_package(zeprim); each
# program must start and print its usage (exit status 2).
#   build_installed_example.sh BUILD_DIR SOURCE_DIR CXX
set -eu
BUILD=$1 SRC=$2 CXX=$3
WORK=$(mktemp -d "$BUILD/installed.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cmake --install "$BUILD" --prefix "$WORK/prefix" --component zeprim_dev >/dev/null
# Only the public headers are there.
test -f "$WORK/prefix/include/zeprim/zeprimtb.h"
test ! -e "$WORK/prefix/include/zeprim/engine/core"
export PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
"$CXX" $(pkg-config --cflags zeprim) "$SRC/examples/zeprim_example.cpp" -o "$WORK/by_pkgconfig" \
  $(pkg-config --libs zeprim) -Wl,-rpath,"$WORK/prefix/lib"
status=0
"$WORK/by_pkgconfig" 2>/dev/null || status=$?
test "$status" -eq 2
mkdir "$WORK/app"
cat > "$WORK/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(example CXX)
find_package(zeprim 4 REQUIRED)
add_executable(example $SRC/examples/zeprim_example.cpp)
target_link_libraries(example PRIVATE zeprim::zeprim)
set_target_properties(example PROPERTIES BUILD_RPATH "$WORK/prefix/lib")
CMAKE
cmake -S "$WORK/app" -B "$WORK/app/build" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
ninja -C "$WORK/app/build" >/dev/null
status=0
"$WORK/app/build/example" 2>/dev/null || status=$?
test "$status" -eq 2
echo "installed example built with pkg-config and find_package"
