#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, the library and the console code
# they reach instrumented with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each target for a bounded time, starting from its seed corpus in
# tests/fuzz/corpus/. Any crash, leak, time-out or sanitizer report fails.
#   scripts/fuzz.sh [seconds per target, default 60]
# New inputs go to build-fuzz/fuzz-corpus/<target>/ (the seeds stay as they
# are); a failing input is saved in build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh build fuzz

build_dir=build-fuzz
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DSER_VELA_WERROR=ON -DSER_VELA_BUILD_TESTS=OFF -DSER_VELA_BUILD_BENCH=OFF \
      -DSER_VELA_BUILD_FUZZ=ON -DSER_VELA_SANITIZE=fuzzer-no-link,address,undefined >/dev/null

# target and the longest input worth trying: a board line is read as at most
# 19 characters; the console's number lines are 100 bytes.
targets=(fuzz_parser:64 fuzz_line_assembly:256 fuzz_number_input:512)
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]%%:*}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build_dir/fuzz-artifacts" "$build_dir/fuzz-logs"
failed=()
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  max_len=${entry##*:}
  corpus="$build_dir/fuzz-corpus/$target"
  log="$build_dir/fuzz-logs/$target.log"
  mkdir -p "$corpus"
  status=0
  "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$build_dir/fuzz-artifacts/$target-" \
      "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
  if [ "$status" -eq 0 ]; then
    echo "$target: ${runs:-?} inputs run in ${seconds} s, ${added:-?} new in the corpus, no failure"
  else
    echo "$target: FAILED (exit status $status); the end of $log:"
    tail -n 40 "$log"
    failed+=("$target")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzzing failed: ${failed[*]}"; exit 1; }
