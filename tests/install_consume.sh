#!/usr/bin/env bash
# The first ten minutes of a user, in a scratch directory:
#   1. scripts/demo.sh builds (its console gets no input and quits at once),
#      and "cmake --install" of that very build works right after it, the
#      prefix given only at install time;
#   2. the installed tree is moved elsewhere, and still found (pkg-config and
#      the CMake package are relative to themselves);
#   3. a C and a C++ program that use the C header link against it, shared
#      and static, through pkg-config and through find_package, with nothing
#      added by hand, and run.
#   install_consume.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cc=${CC:-cc}
cxx=${CXX:-c++}
step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "demo, then install from its build"
build=$work/build
VELA_BUILD_DIR=$build bash "$src/scripts/demo.sh" </dev/null >"$work/demo.log" 2>&1 ||
  fail "scripts/demo.sh; see $work/demo.log"
grep -q 'Main Menu' "$work/demo.log" || fail "the demo's console did not start; see $work/demo.log"
staging=$work/staging
cmake --install "$build" --prefix "$staging" >"$work/install.log"
prefix=$work/moved/prefix
mkdir -p "$work/moved"
mv "$staging" "$prefix"

step "installed files"
libdir=$(find "$prefix" -name 'libser_vela.so.1' -printf '%h\n' | head -n1)
[ -n "$libdir" ] || fail "no libser_vela.so.1 under $prefix"
for file in "$libdir/libser_vela.a" "$libdir/pkgconfig/ser_vela.pc" "$libdir/cmake/ser_vela/ser_velaConfig.cmake" \
            "$prefix/include/ser_vela.h" "$prefix/bin/velatest" "$prefix/bin/velactl" "$prefix/bin/velasim" \
            "$prefix/bin/velad" "$prefix/lib/systemd/system/velad.service"; do
  [ -e "$file" ] || fail "not installed: $file"
done
ls "$libdir/ser_vela/objects/"*.o >/dev/null || fail "the loose objects are not installed"
if grep -q '^SER_VELA_BUILD_DOCS:STRING=ON' "$build/CMakeCache.txt" || [ -d "$build/docs/api" ]; then
  for file in share/man/man1/velatest.1 share/man/man1/velactl.1 share/man/man1/velasim.1 share/man/man1/velad.1 \
              share/man/man3/libser_vela.3 \
              share/man/man3/ser_vela_open.3 share/doc/ser_vela/html/index.html; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
  done
fi

# The shared library exports the ser_* interface and nothing else.
bad=$(nm -D --defined-only "$libdir/libser_vela.so.1" | awk '$2 ~ /[TDBRVW]/ {print $3}' | grep -v '^ser_' || true)
[ -z "$bad" ] || fail "symbols outside ser_* are exported: $bad"
LD_LIBRARY_PATH="$libdir" "$prefix/bin/velactl" --help | grep -q '^Usage: velactl' || fail "the installed velactl does not run"
# Each installed program finds the library through its relative run path:
# no LD_LIBRARY_PATH, no ldconfig, from wherever the tree was moved.
for program in velatest velactl velasim velad; do
  version=$(env -u LD_LIBRARY_PATH "$prefix/bin/$program" --version) ||
    fail "the installed $program does not start without LD_LIBRARY_PATH"
  [[ $version == "$program "[0-9]* ]] || fail "$program --version printed: $version"
done
LD_LIBRARY_PATH="$libdir" "$prefix/bin/velad" --help | grep -q '^Usage: velad' || fail "the installed velad does not run"

step "pkg-config finds the moved tree"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_prefix=$(cd "$(pkg-config --variable=prefix ser_vela)" && pwd -P)
[ "$pc_prefix" = "$(cd "$prefix" && pwd -P)" ] || fail "ser_vela.pc gives prefix $pc_prefix, not $prefix"

cat >"$work/consumer.c" <<'C'
#include <stdio.h>
#include <ser_vela.h>
int main(void) {
    puts(ser_vela_error_string(SER_SUCCESS));
    return ser_vela_close(NULL) == SER_INVALID_HANDLE ? 0 : 1;
}
C
cp "$work/consumer.c" "$work/consumer.cpp"

# Runs a consumer and checks that it took the library it asked for: a shared
# build needs libser_vela.so.1, a static one must not.
check_consumer() {
  local program=$1 linkage=$2 needs
  LD_LIBRARY_PATH=$libdir "$program" | grep -qx 'SER_SUCCESS: No error occurred.' || fail "$program gave a wrong answer"
  needs=$(readelf -d "$program" | grep -c 'NEEDED.*libser_vela' || true)
  case $linkage in
    shared) [ "$needs" -eq 1 ] || fail "$program does not use the shared library" ;;
    static) [ "$needs" -eq 0 ] || fail "$program uses the shared library instead of the archive" ;;
  esac
  echo "   $program: ok"
}

step "pkg-config: C and C++, shared and static"
# language compiler source-extension, linkage
for lang in c cpp; do
  compiler=$cc
  [ $lang = cpp ] && compiler=$cxx
  out=$work/pc_${lang}_shared
  $compiler -Wall -Wextra -Werror "$work/consumer.$lang" -o "$out" $(pkg-config --cflags --libs ser_vela)
  check_consumer "$out" shared
  # A static program: pkg-config --static adds what the archive needs.
  out=$work/pc_${lang}_static
  $compiler -static -Wall -Wextra -Werror "$work/consumer.$lang" -o "$out" $(pkg-config --static --cflags --libs ser_vela)
  check_consumer "$out" static
done

step "CMake package: C and C++, shared and static"
for lang in C CXX; do
  ext=c
  [ $lang = CXX ] && ext=cpp
  for target in ser_vela ser_vela_static; do
    dir=$work/cmake_${lang}_$target
    mkdir -p "$dir"
    cp "$work/consumer.$ext" "$dir/"
    cat >"$dir/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.20)
project(consumer $lang)
find_package(ser_vela 1.0 REQUIRED)
add_executable(consumer consumer.$ext)
target_link_libraries(consumer PRIVATE ser_vela::$target)
CM
    cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$dir/configure.log" ||
      fail "configure; see $dir/configure.log"
    cmake --build "$dir/build" >"$dir/build.log" 2>&1 || fail "build; see $dir/build.log"
    linkage=shared
    [ $target = ser_vela_static ] && linkage=static
    check_consumer "$dir/build/consumer" $linkage
  done
done

step "the C++ header: pkg-config as C++17 and C++20, and the CMake package"
cat >"$work/consumer_hpp.cpp" <<'CPP'
#include <iostream>
#include <ser_vela.hpp>
int main() {
    std::error_code ec;
    vela::Board board;
    board.check(ec);
    std::cout << ec.message() << '\n';
    return ec == vela::errc::invalid_handle ? 0 : 1;
}
CPP
for std in c++17 c++20; do
  out=$work/pc_hpp_$std
  $cxx -std=$std -Wall -Wextra -Werror "$work/consumer_hpp.cpp" -o "$out" $(pkg-config --cflags --libs ser_vela) ||
    fail "the C++ header does not build as $std"
  LD_LIBRARY_PATH=$libdir "$out" | grep -q '^SER_INVALID_HANDLE' || fail "$out gave a wrong answer"
  echo "   $out: ok"
done
dir=$work/cmake_hpp
mkdir -p "$dir"
cp "$work/consumer_hpp.cpp" "$dir/"
cat >"$dir/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer CXX)
find_package(ser_vela 1.0 REQUIRED)
add_executable(consumer consumer_hpp.cpp)
target_compile_features(consumer PRIVATE cxx_std_17)
target_link_libraries(consumer PRIVATE ser_vela::ser_vela)
CM
cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$dir/configure.log" ||
  fail "configure; see $dir/configure.log"
cmake --build "$dir/build" >"$dir/build.log" 2>&1 || fail "build; see $dir/build.log"
LD_LIBRARY_PATH=$libdir "$dir/build/consumer" | grep -q '^SER_INVALID_HANDLE' || fail "$dir/build/consumer gave a wrong answer"
echo "   $dir/build/consumer: ok"
step "the Python package under the install prefix (-DSER_VELA_INSTALL_PYTHON=ON)"
# The same build with the option turned on (nothing is recompiled), installed
# to a prefix of its own: the package lands under it, not in the system's
# site-packages, and imports from there.
cmake -S "$src" -B "$build" -DSER_VELA_INSTALL_PYTHON=ON >"$work/python_configure.log" ||
  fail "configure with SER_VELA_INSTALL_PYTHON; see $work/python_configure.log"
py_prefix=$work/python_prefix
cmake --install "$build" --prefix "$py_prefix" >"$work/python_install.log"
init=$(find "$py_prefix" -path '*/vela/__init__.py' | head -n1)
[[ $init == "$py_prefix"/lib/python3.*/*-packages/vela/__init__.py ]] ||
  fail "the package is not under PREFIX/lib/python3.X/: ${init:-not installed}"
grep -q '/vela/__init__.py' "$build/install_manifest.txt" || fail "no manifest of the install"
if grep '/vela/' "$build/install_manifest.txt" | grep -qv "^$py_prefix/"; then
  fail "the package went outside the prefix: $(grep '/vela/' "$build/install_manifest.txt" | head -n1)"
fi
site=$(dirname "$(dirname "$init")")
imported=$(cd "$work" && PYTHONPATH=$site LD_LIBRARY_PATH=$py_prefix${libdir#"$prefix"} python3 -c 'import vela; print(vela.__file__)') ||
  fail "the installed package does not import"
[ "$imported" = "$init" ] || fail "imported $imported, not the installed $init"
echo "   $init: ok"
echo "install and consume: ok"
