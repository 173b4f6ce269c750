#!/usr/bin/env bash
# Builds the engine's libFuzzer targets (core/fuzz/, clang with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each one for a
# fixed time from its seed corpus. A crash, a leak, an input slower than the
# time limit or a process above the memory limit fails the run; the input
# that did it is left in build/fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET ...]
#   bash scripts/fuzz.sh --configure-only
#
# The build folder is shared with the test script, which builds the engine
# and back-end tests there for their AddressSanitizer run (--configure-only
# sets it up): the engine is compiled once for both.
#
# Targets: zip zip_repair tar deflate64 names sevenz sevenz_header ppmd
# rar_headers (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."

configure_only=false
if [ "${1:-}" = --configure-only ]; then
  configure_only=true
  shift
fi
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(zip zip_repair tar deflate64 names sevenz sevenz_header ppmd rar_headers)
fi
cores=$(nproc 2>/dev/null || echo 2)
parallel=$(( cores < 4 ? cores : 4 ))
# A decoder may take up to its memory limit (2 GiB, codec/memory_limit.hpp)
# when an archive asks for it; only more than that is a blow-up.
memory_mb=2560

# -O1, as in the documentation of AddressSanitizer and libFuzzer, with line
# tables for the sanitizers' reports; the test programs' own sources without
# optimization (scripts/test.sh says why).
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DPZ_TEST_COMPILE_OPTIONS=-O0 \
  -DPZ_FUZZ=ON -DPZ_BUILD_WINDOW=OFF >/dev/null
if $configure_only; then exit 0; fi
for t in "${targets[@]}"; do
  if [ ! -f core/fuzz/"${t}"_fuzz.cpp ]; then echo "[fuzz] no target $t"; exit 2; fi
done
echo "[fuzz] building the fuzz targets (clang 16)"
cmake --build build/fuzz -j "$parallel" --target "${targets[@]/%/_fuzz}"

rm -rf build/fuzz/artifacts build/fuzz/work
mkdir -p build/fuzz/artifacts

run_target() {
  local t=$1 work=build/fuzz/work/$1 seeds=core/fuzz/corpus/$1 memory=$memory_mb
  # What the 7z header reader may take follows from its input's size (a few
  # KiB here, so some tens of MiB at most): a header that swells to more is
  # caught long before a decoder's limit.
  if [ "$t" = sevenz_header ]; then memory=512; fi
  # The repair reads the same archives as the ZIP target.
  if [ "$t" = zip_repair ]; then seeds=core/fuzz/corpus/zip; fi
  mkdir -p "$work"
  # New inputs go to the work folder; the seeds in the tree stay as they are.
  if build/fuzz/core/fuzz/"${t}"_fuzz "$work" "$seeds" \
      -max_total_time="$seconds" -rss_limit_mb="$memory" -malloc_limit_mb="$memory" -timeout=25 \
      -artifact_prefix=build/fuzz/artifacts/"$t"- -print_final_stats=1 >build/fuzz/"$t".log 2>&1; then
    echo "[fuzz] $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' build/fuzz/"$t".log | grep -o '[0-9]*$') inputs, no fault"
  else
    echo "[fuzz] $t FAILED; its log:"
    tail -n 60 build/fuzz/"$t".log
    ls build/fuzz/artifacts/"$t"-* 2>/dev/null | sed 's/^/[fuzz] reproducer: /'
    return 1
  fi
}

passed=0
failed=0
pids=()
names=()
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
echo "[fuzz] ${#targets[@]} targets, ${seconds} s each, $parallel at a time"
for t in "${targets[@]}"; do
  while [ ${#pids[@]} -ge "$parallel" ]; do wait_one; done
  run_target "$t" &
  pids+=($!)
  names+=("$t")
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
