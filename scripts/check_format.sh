#!/usr/bin/env bash
# Checks that every tracked C and C++ file is laid out as .clang-format says.
#   scripts/check_format.sh          report the files that differ (exit 1)
#   scripts/check_format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh lint
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format says"
