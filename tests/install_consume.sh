#!/usr/bin/env bash
# Installs the project into a scratch prefix and builds a small C program
# against it twice: through pkg-config and through find_package.
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DSER_VELA_BUILD_TESTS=OFF -DSER_VELA_BUILD_BENCH=OFF >"$work/configure.log"
cmake --build "$work/build" --target ser_vela ser_vela_static velatest velasim >"$work/build.log"
cmake --install "$work/build" >"$work/install.log"

# The shared library exports the ser_* interface and nothing else.
libdir=$(find "$prefix" -name 'libser_vela.so.1' -printf '%h\n' | head -n1)
bad=$(nm -D --defined-only "$libdir/libser_vela.so.1" | awk '$2 ~ /[TDBRVW]/ {print $3}' | grep -v '^ser_' || true)
if [ -n "$bad" ]; then
  echo "symbols outside ser_* are exported:"; echo "$bad"; exit 1
fi
ls "$libdir/ser_vela/objects/"*.o >/dev/null

cat >"$work/consumer.c" <<'C'
#include <stdio.h>
#include <ser_vela.h>
int main(void) {
    puts(ser_vela_error_string(SER_SUCCESS));
    return ser_vela_close(NULL) == SER_INVALID_HANDLE ? 0 : 1;
}
C
export PKG_CONFIG_PATH="$libdir/pkgconfig"
${CC:-cc} -std=c11 -Wall -Wextra -Werror "$work/consumer.c" -o "$work/consumer_pc" \
  $(pkg-config --cflags --libs ser_vela) -Wl,-rpath,"$libdir"
"$work/consumer_pc" | grep -qx 'SER_SUCCESS: No error occurred.'

# Static link through pkg-config.
${CC:-cc} -std=c11 "$work/consumer.c" -o "$work/consumer_static" \
  $(pkg-config --cflags ser_vela) "$libdir/libser_vela.a" $(pkg-config --static --libs-only-l ser_vela | sed 's/-lser_vela//') -pthread -lstdc++
"$work/consumer_static" | grep -qx 'SER_SUCCESS: No error occurred.'

# The C++ header, through pkg-config, as C++17 and as C++20.
cat >"$work/consumer.cpp" <<'CPP'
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
  ${CXX:-c++} -std=$std -Wall -Wextra -Werror "$work/consumer.cpp" -o "$work/consumer_cpp_$std" \
    $(pkg-config --cflags --libs ser_vela) -Wl,-rpath,"$libdir"
  "$work/consumer_cpp_$std" | grep -q '^SER_INVALID_HANDLE'
done

mkdir -p "$work/cmake_consumer"
cp "$work/consumer.cpp" "$work/cmake_consumer/"
cp "$work/consumer.c" "$work/cmake_consumer/"
cat >"$work/cmake_consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C CXX)
find_package(ser_vela 1.0 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE ser_vela::ser_vela)
add_executable(consumer_cpp consumer.cpp)
target_compile_features(consumer_cpp PRIVATE cxx_std_17)
target_link_libraries(consumer_cpp PRIVATE ser_vela::ser_vela)
CM
cmake -S "$work/cmake_consumer" -B "$work/cmake_consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer_configure.log"
cmake --build "$work/cmake_consumer/build" >"$work/consumer_build.log"
"$work/cmake_consumer/build/consumer" | grep -qx 'SER_SUCCESS: No error occurred.'
"$work/cmake_consumer/build/consumer_cpp" | grep -q '^SER_INVALID_HANDLE'
echo "install and consume: ok"
