#!/usr/bin/env bash
# Builds the benchmark programs (Release, in build-bench), lets the machine
# settle, runs them and prints every figure beside its yardsticks. On a fresh
# machine it first installs what is missing (Debian's python3 and
# python3-serial for the pyserial yardstick, libcli11-dev for the options).
#   scripts/bench.sh [--quick] [--only=abcdefghijw] [--pin] [--background-load=N] [--settle=S]
# Figures: a unpaced round trip, b paced round trip, c line utilisation,
# d event path, e output calls, f idle cost, g open/close, h many boards,
# i ser2net chains, j velad, w velad's HTTP face.
# bench/README.md tells how each figure and yardstick is obtained.
set -euo pipefail
cd "$(dirname "$0")/.."
# Without root the install cannot run: go on with what is there (the
# benchmark notes and skips the pyserial column when pyserial is missing).
scripts/deps.sh build bench || echo "bench.sh: could not install every package; going on with what is there" >&2

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSER_VELA_WERROR=ON \
      -DSER_VELA_BUILD_TESTS=OFF -DSER_VELA_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target vela_bench -j2 >/dev/null
echo "Built; the bench settles (--settle, default 10 s), then measures for a few minutes..." >&2
exec build-bench/bench/vela_bench "$@"
