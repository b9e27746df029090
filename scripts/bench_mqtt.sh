#!/usr/bin/env bash
# Builds velad and vela_bench_mqtt (Release, in build-bench) and prints the
# MQTT face's figures beside the broker's and the library's own: the latency
# from an input change to a subscriber, and the message rate into the broker.
# On a fresh machine it first installs what is missing (mosquitto,
# mosquitto-clients, libmosquitto-dev).
#   scripts/bench_mqtt.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build bench || echo "bench_mqtt.sh: could not install every package; going on with what is there" >&2

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSER_VELA_WERROR=ON \
      -DSER_VELA_BUILD_TESTS=OFF -DSER_VELA_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target vela_bench_mqtt velad -j2 >/dev/null
exec build-bench/bench/vela_bench_mqtt "$@"
