#!/usr/bin/env bash
# Sets up the machine, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=ON
cmake --build "$build" --parallel "$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
