#!/usr/bin/env bash
# Share the emulated demo board through velad: installs what is missing,
# builds, starts the emulator in demo mode behind a link, and runs velad in
# the foreground in front of it, serving the board protocol on a unix socket
# and on 127.0.0.1. Programs then open the board at those addresses, several
# at once. Ctrl-C stops velad (it writes nothing back: no safe values are
# set) and then the emulator.
#
# Usage: scripts/velad-demo.sh             (build directory: ./build)
#        VELA_BUILD_DIR=dir VELAD_DEMO_PORT=7150 scripts/velad-demo.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELA_BUILD_DIR:-$root/build}"
port="${VELAD_DEMO_PORT:-7150}"
socket="/tmp/vela-demo.sock"

build_programs() {
  bash "$root/scripts/deps.sh" build
  if [ ! -f "$build/CMakeCache.txt" ]; then
    local generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
          -DSER_VELA_BUILD_TESTS=OFF -DSER_VELA_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" -j2
}

# The first /tmp/velaN that no live emulator holds; a dangling link is left
# over from an emulator that is gone, and is removed.
choose_link() {
  local n link
  for n in $(seq 0 99); do
    link="/tmp/vela$n"
    if [ -L "$link" ] && [ ! -e "$link" ]; then rm -f "$link"; fi
    if [ ! -e "$link" ] && [ ! -L "$link" ]; then
      echo "$link"
      return 0
    fi
  done
  echo "velad-demo: no free /tmp/velaN name (0 to 99 are all taken)" >&2
  return 1
}

sim_pid=""
stop_emulator() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}

main() {
  build_programs
  local link tries
  link="$(choose_link)"
  trap stop_emulator EXIT
  "$build/sim/velasim" --demo --link "$link" </dev/null >"$build/velasim-demo.log" 2>&1 &
  sim_pid=$!
  for tries in $(seq 1 100); do
    [ -e "$link" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "velad-demo: the emulator stopped; see $build/velasim-demo.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -e "$link" ] || { echo "velad-demo: the emulator made no link within 10 s" >&2; exit 1; }

  echo "The demo board is at $link; velad shares it (Ctrl-C stops both). Open it from"
  echo "other terminals, as many programs at once as you like, at"
  echo "  unix://$socket"
  echo "  tcp://127.0.0.1:$port"
  echo "for example: $build/tools/velactl -d unix://$socket monitor 3"
  echo
  # In the foreground, so that Ctrl-C reaches it; its log is this terminal.
  "$build/velad/velad" --board "demo=$link" --listen "unix:$socket" --listen "tcp:127.0.0.1:$port" || true
}

main "$@"
