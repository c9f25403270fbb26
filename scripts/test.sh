#!/usr/bin/env bash
# Sets up the machine, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test once; then builds again under
# ThreadSanitizer and runs every test a second time.
#
# The layers are built shared: the forty-odd test programs then share one copy
# of them, and both builds together take under 3 GB of disk rather than 9.
#
# QEV_BUILD_JOBS=N takes N cores (for building and for the tests run side by
# side) rather than every one, as on a machine shared with others.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QEV_BUILD_JOBS:-$(nproc)}"
case "$jobs" in
  '' | *[!0-9]* | 0*) echo "test: QEV_BUILD_JOBS must be a number of cores from 1 up, not \"$jobs\"" >&2; exit 2 ;;
esac
bash scripts/setup.sh

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=ON -DQEV_SHARED_LAYERS=ON
cmake --build "$build" --parallel "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEV_TSAN=ON -DQEV_BUILD_BENCH=OFF -DQEV_SHARED_LAYERS=ON
cmake --build "$build" --parallel "$jobs"
# Suppressions only for third-party libraries, each with its reason there.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan_third_party.supp" \
  ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600
