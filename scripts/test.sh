#!/usr/bin/env bash
# Installs every dependency, builds the release and the sanitizer
# configurations, runs every test in both, then runs each fuzz target for a
# minute.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh

echo "[test] release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs"

echo "[test] AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPZ_SANITIZE=ON -DPZ_BUILD_WINDOW=OFF >/dev/null
cmake --build build/asan -j "$jobs"

# Tests that open a window need a display and a session bus.
run_tests() {
  local dir=$1
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 xvfb-run -a -s "-screen 0 1920x1080x24" \
      dbus-run-session -- ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  else
    NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 dbus-run-session -- ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  fi
}

echo "[test] running the release tests"
run_tests build/release
echo "[test] running the sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_tests build/asan
echo "[test] fuzzing each engine target for a minute"
bash scripts/fuzz.sh 60
echo "[test] all tests passed"
