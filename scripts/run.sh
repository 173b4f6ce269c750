#!/usr/bin/env bash
# Installs every dependency, builds Pellago Zip and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)"

app=build/release/app/PellagoZip
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "[run] the window is not built yet; the archive engine is built and its tests run:"
exec build/release/core/core_tests --gtest_brief=1
