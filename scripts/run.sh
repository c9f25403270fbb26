#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and runs the console
# client with the given arguments. Without arguments it runs a short local
# demonstration (scripts/demo.sh): a scripted QEV server on loopback and
# `Ovicon run` against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_TESTS=OFF -DQEV_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)" --target Ovicon
if [ $# -gt 0 ]; then
  exec "$build/console/Ovicon" "$@"
fi
echo "No arguments: running the local demonstration (no QEV server is needed)."
exec bash scripts/demo.sh "$build/console/Ovicon"
