#!/usr/bin/env bash
# Installs every dependency; builds the release, the AddressSanitizer +
# UndefinedBehaviorSanitizer and the ThreadSanitizer configurations; runs
# every test in the release build, every engine and back-end test in the
# AddressSanitizer build and the threaded tests (label "threads") in the
# ThreadSanitizer build; then runs each fuzz target from its seeds. Each step
# prints the time it took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
# A CI machine (CI=true) builds from nothing and may have two cores: it
# leaves out the benchmarks, which no test runs, keeps only line tables as
# debug information (all that the sanitizers' reports need, and quicker to
# compile and link), and fuzzes each target for half a minute, not a minute.
debug=-g
bench=ON
fuzz_seconds=60
if [ "${CI:-}" = true ]; then
  debug=-g1
  bench=OFF
  fuzz_seconds=30
fi
# The test programs' own sources are many and large and their code does
# little work (the engine and the back end under test do it): they are
# compiled without optimization, which halves their compile time under the
# sanitizers; the code under test keeps each configuration's flags. (The
# AddressSanitizer build's settings are in scripts/fuzz.sh.)
test_opts=-DPZ_TEST_COMPILE_OPTIONS=-O0

started=$SECONDS
timed() {
  local name=$1 from=$SECONDS
  shift
  echo "[test] $name"
  "$@"
  echo "[test] $name: $((SECONDS - from)) s"
}

# Tests that open a window need a display and a session bus.
run_tests() {
  local dir=$1
  shift
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 xvfb-run -a -s "-screen 0 1920x1080x24" \
      dbus-run-session -- ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$jobs" "$@"
  else
    NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 dbus-run-session -- ctest --test-dir "$dir" --no-tests=error --output-on-failure -j "$jobs" "$@"
  fi
}

build_release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPZ_BUILD_BENCH=$bench "$test_opts" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" >/dev/null
  cmake --build build/release -j "$jobs"
}

# The sanitizer builds make only the test programs. The AddressSanitizer +
# UndefinedBehaviorSanitizer one is clang's, in the fuzz targets' build
# folder (build/fuzz, set up by scripts/fuzz.sh): the engine, instrumented
# for both, is compiled once.
build_asan() {
  bash scripts/fuzz.sh --configure-only
  cmake --build build/fuzz -j "$jobs" --target core_tests core_fault_tests app_tests
}

build_tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPZ_TSAN=ON -DPZ_BUILD_WINDOW=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" >/dev/null
  cmake --build build/tsan -j "$jobs" --target core_tests app_tests
}

run_asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_tests build/fuzz
}

# A race reported fails its test. ThreadSanitizer keeps its shadow memory at
# fixed addresses, which mappings placed by a kernel that randomizes them
# widely can take: these tests run without address randomization where the
# machine lets a process turn it off (a container may not).
run_tsan_tests() {
  local listed pattern regex fixed=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then fixed=(setarch "$(uname -m)" -R); fi
  listed=$(ctest --test-dir build/tsan -N -L threads | sed -n 's/^ *Test *#[0-9]*: //p')
  while IFS= read -r pattern; do
    [ -n "$pattern" ] || continue
    regex="^$(printf '%s' "$pattern" | sed 's/\./\\./g; s/\*/.*/g')\$"
    if ! grep -qE "$regex" <<<"$listed"; then
      echo "[test] no threaded test is named $pattern"
      return 1
    fi
  done <build/tsan/threaded_tests.txt
  TSAN_OPTIONS=second_deadlock_stack=1 "${fixed[@]}" ctest --test-dir build/tsan -L threads --no-tests=error --output-on-failure -j "$jobs"
}

timed "installing the dependencies" bash scripts/install-deps.sh
timed "release build" build_release
timed "AddressSanitizer + UndefinedBehaviorSanitizer build (clang, beside the fuzz targets)" build_asan
timed "ThreadSanitizer build" build_tsan
timed "release tests" run_tests build/release
timed "AddressSanitizer + UndefinedBehaviorSanitizer tests" run_asan_tests
timed "ThreadSanitizer tests (threaded)" run_tsan_tests
timed "fuzzing each engine target for ${fuzz_seconds} s" bash scripts/fuzz.sh "$fuzz_seconds"
echo "[test] all tests passed in $((SECONDS - started)) s"
