#!/usr/bin/env bash
# Runs the benchmarks on the release build and prints each figure with its
# goal. Builds what they need first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/release
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel 3 --target Ovicon qev_paced_pcm >/dev/null

# Received-audio latency per output setting, on the paced test sound device.
python3 bench/rx_latency.py "$build/console/Ovicon" "$build/tests/libqev_paced_pcm.so"
