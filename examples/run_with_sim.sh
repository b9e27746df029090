#!/usr/bin/env bash
# Starts the emulator in demo mode and runs PROGRAM with its device:
#   run_with_sim.sh VELASIM PROGRAM [ARGS...]
set -euo pipefail
velasim=$1
shift
coproc SIM { exec "$velasim" --demo </dev/null; }
sim_pid=$SIM_PID
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
read -r -t 30 device <&"${SIM[0]}"
"$@" "$device"
