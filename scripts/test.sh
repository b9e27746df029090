#!/usr/bin/env bash
# Builds everything with warnings as errors (the docs too: a Doxygen warning
# fails) and runs every test. Sanitizer builds leave out the docs and the
# packaging checks, which build plain copies of their own.
# On a fresh machine it first installs what is missing.
#   SER_VELA_SANITIZE=address,undefined scripts/test.sh   (or =thread)
# runs the same tests in a sanitizer build of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test docs

sanitize=${SER_VELA_SANITIZE:-}
build_dir=build-test${sanitize:+-${sanitize//,/-}}
# The docs (and their check) are the same in every build: the plain one has them.
docs=ON
if [[ -n $sanitize ]]; then docs=OFF; fi
# Sanitizer builds: -O1 and line tables only, as the sanitizers advise for
# their reports; they compile in a fraction of the time of -O2 -g.
flags=()
if [[ -n $sanitize ]]; then
  flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" \
      -DSER_VELA_WERROR=ON -DSER_VELA_BUILD_BENCH=OFF -DSER_VELA_BUILD_DOCS=$docs -DSER_VELA_SANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

# The sanitizers report through the exit status; leaks count as failures.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
run=()
# ThreadSanitizer cannot map its shadow memory with this kernel's full
# address-space randomisation; run the tests without it.
if [[ $sanitize == *thread* ]] && command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
"${run[@]}" ctest --test-dir "$build_dir" --output-on-failure -j2
