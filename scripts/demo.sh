#!/usr/bin/env bash
# Try velatest without a board: installs what is missing, builds the console
# and the board emulator, starts the emulator in demo mode behind a stable
# device link, and runs the console on this terminal. The emulator is stopped
# when the console ends, however it ends.
#
# Usage: scripts/demo.sh            (build directory: ./build)
#        VELA_BUILD_DIR=dir scripts/demo.sh
# With a real board, run build/tools/velatest directly and type its device.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELA_BUILD_DIR:-$root/build}"

install_dependencies() {
  bash "$root/scripts/deps.sh" build
}

build_programs() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    local generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    # No test or benchmark libraries; the docs when scdoc and doxygen are there.
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
          -DSER_VELA_BUILD_TESTS=OFF -DSER_VELA_BUILD_BENCH=OFF >/dev/null
  fi
  # Everything that this configuration installs, so that a later
  # "cmake --install" finds it all.
  cmake --build "$build" -j2
}

# Prints the first /tmp/velaN that no live emulator holds. A dangling link is
# left over from an emulator that is gone, and is removed.
choose_link() {
  local n link
  for n in $(seq 0 99); do
    link="/tmp/vela$n"
    if [ -L "$link" ] && [ ! -e "$link" ]; then
      rm -f "$link"
    fi
    if [ ! -e "$link" ] && [ ! -L "$link" ]; then
      echo "$link"
      return 0
    fi
  done
  echo "demo: no free /tmp/velaN name (0 to 99 are all taken)" >&2
  return 1
}

sim_pid=""
sim_link=""

stop_emulator() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  # The emulator removes its link itself; a link left dangling is ours to drop.
  if [ -n "$sim_link" ] && [ -L "$sim_link" ] && [ ! -e "$sim_link" ]; then
    rm -f "$sim_link"
  fi
}

# Waits (bounded, with back-off) until the emulator's link points to its
# terminal; fails if the emulator dies first.
wait_for_link() {
  local tries
  for tries in $(seq 1 100); do
    [ -e "$sim_link" ] && return 0
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "demo: the emulator stopped at start; see $sim_log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "demo: the emulator did not create $sim_link within 10 s; see $sim_log" >&2
  return 1
}

main() {
  install_dependencies
  build_programs

  sim_link="$(choose_link)"
  sim_log="$build/velasim-demo.log"
  trap stop_emulator EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # The emulator would read control lines from the terminal: give it none.
  "$build/sim/velasim" --demo --link "$sim_link" </dev/null >"$sim_log" 2>&1 &
  sim_pid=$!
  wait_for_link

  echo
  echo "The board emulator is running (log: $sim_log)."
  if [ "$sim_link" != /tmp/vela0 ]; then
    echo "/tmp/vela0 is held by another emulator, so this one is at $sim_link."
  fi
  echo "In velatest choose 1, type $sim_link at the \"Enter serial port:\" prompt,"
  echo "then any baud rate offered (for example 9600)."
  echo
  "$build/tools/velatest"
}

main "$@"
