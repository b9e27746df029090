#!/usr/bin/env bash
# A parent project that adds this one with add_subdirectory configures and
# builds without GoogleTest (find_package(GTest) is disabled for it) and gets
# no server, test, benchmark or docs targets, only the library and the programs.
#   subproject_build.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/parent"
fail() { echo "FAILED: $*" >&2; exit 1; }

cat >"$work/parent/app.c" <<'C'
#include <ser_vela.h>
int main(void) { return ser_vela_close(NULL) == SER_INVALID_HANDLE ? 0 : 1; }
C
cat >"$work/parent/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.20)
project(parent C CXX)
add_subdirectory("$src" ser_vela)
add_executable(app app.c)
target_link_libraries(app PRIVATE ser_vela::ser_vela_static)
CM
cmake -S "$work/parent" -B "$work/build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
      >"$work/configure.log" 2>&1 || fail "configure; see $work/configure.log"
cmake --build "$work/build" >"$work/build.log" 2>&1 || fail "build; see $work/build.log"
"$work/build/app" || fail "the parent's program failed"

targets=$(ninja -C "$work/build" -t targets all | sed 's/:.*//')
grep -qx 'ser_vela/lib/libser_vela.so.1.0.0' <<<"$targets" || fail "the library is not among the targets"
unwanted=$(grep -E '(^|/)(test_[a-z_]+|vela_bench|c_api_check|api\.stamp|man[1-9]/[a-z_]+\.[1-9])$' <<<"$targets" || true)
[ -z "$unwanted" ] || fail "a parent project gets targets it did not ask for:"$'\n'"$unwanted"
grep -q 'SER_VELA_BUILD_TESTS:BOOL=OFF' "$work/build/CMakeCache.txt" || fail "tests default to on in a parent project"
grep -q 'SER_VELA_BUILD_VELAD:BOOL=OFF' "$work/build/CMakeCache.txt" || fail "the board server defaults to on in a parent project"
! grep -qE '(^|/)velad$' <<<"$targets" || fail "a parent project gets the board server it did not ask for"
echo "subproject build: ok"
