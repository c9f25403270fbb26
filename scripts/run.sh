#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and runs the console client.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_TESTS=OFF -DQEV_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)"
if [ -x "$build/console/Ovicon" ]; then
  exec "$build/console/Ovicon" "$@"
fi
echo "Built the release configuration; the console client Ovicon is not part of it yet."
