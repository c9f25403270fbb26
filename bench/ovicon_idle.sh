#!/usr/bin/env bash
# A connected, idle `Ovicon run` against the local scripted server: CPU per
# second and resident memory over 60 s (or $1 seconds), and the time from the
# start to "logged in". Builds the release configuration first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target Ovicon >/dev/null
QEV_DEMO_IDLE_SECONDS="${1:-60}" bash scripts/demo.sh "$build/console/Ovicon" | grep '^== '
