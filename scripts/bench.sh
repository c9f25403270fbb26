#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark of bench/, each
# printing its figures with their goals ("BENCH ..." lines). Exits 1 when a
# figure misses its goal; every benchmark runs regardless.
#
# Usage: bench.sh [NAME...]   (default: all; the names are the first column
# of the table below)
set -uo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
# Its own release configuration (the programs and the benchmarks, no tests).
build="${QEV_BENCH_BUILD:-build/bench}"

bash scripts/setup.sh >/dev/null || { echo "bench: setting up the machine failed" >&2; exit 2; }
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_TESTS=OFF -DQEV_BUILD_BENCH=ON \
    "${launcher[@]}" >/dev/null || { echo "bench: configuring $build failed" >&2; exit 2; }
cmake --build "$build" --parallel "${QEV_BUILD_JOBS:-3}" >"$build/bench-build.log" 2>&1 ||
  { tail -n 30 "$build/bench-build.log" >&2; echo "bench: building $build failed" >&2; exit 2; }

# One benchmark a line: its name, then its command.
benchmarks=(
  "idle     env QEV_WAKE_FLOOR=$build/bench/floor/wake_floor QEV_NULL_FLOOR=$build/bench/floor/null_stream bash bench/ovicon_idle.sh $build/console/Ovicon 30"
  "grid     env QT_QPA_PLATFORM=offscreen $build/bench/gui/client_grid_bench"
  "flood    env QT_QPA_PLATFORM=offscreen $build/bench/gui/messages_flood_bench"
  "longkey  env QT_QPA_PLATFORM=offscreen $build/bench/gui/long_name_key_bench"
  "rxlat    env QEV_RT_WAKE=$build/bench/floor/rt_wake python3 bench/rx_latency.py $build/console/Ovicon $build/tests/libqev_paced_pcm.so"
  "listen   python3 bench/listen_flood.py $build/console/Ovicon"
  "fields   python3 bench/long_fields.py $build/console/Ovicon"
  "remote   python3 bench/remote_flood.py $build/console/Ovicon"
  "storm    env QT_QPA_PLATFORM=offscreen $build/bench/gui/storm_stop_bench"
)

status=0
for entry in "${benchmarks[@]}"; do
  read -r name command <<<"$entry"
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx -- "$name"; then continue; fi
  echo "== $name: $command"
  # shellcheck disable=SC2086  # the command is split into its words on purpose
  $command || { rc=$?; echo "== $name: exit code $rc"; status=1; }
done
exit "$status"
