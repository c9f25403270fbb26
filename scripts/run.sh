#!/usr/bin/env bash
# Sets up the machine, builds the release configuration (both programs:
# build/release/console/Ovicon and build/release/gui/Ovimar) and runs the
# console client with the given arguments. Without arguments it runs a short
# local demonstration (scripts/demo.sh): a scripted QEV server on loopback
# and `Ovicon run` against it.
#
# Once done, the setup is remembered (a stamp of scripts/setup.sh in the
# build directory) and the build is left to ninja, which rebuilds what
# changed and re-runs CMake itself when a CMakeLists.txt changed; so a call
# on a machine already set up and built goes straight to Ovicon. The build's
# own lines go to standard error, so Ovicon's output stays its own.
#
# QEV_BUILD_JOBS=N builds on N cores rather than on every one.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QEV_BUILD_JOBS:-$(nproc)}"
case "$jobs" in
  '' | *[!0-9]* | 0*) echo "run: QEV_BUILD_JOBS must be a number of cores from 1 up, not \"$jobs\"" >&2; exit 2 ;;
esac
root="$(pwd)"
build=build/release
stamp="$build/.setup-done"

setup_id() { sha256sum scripts/setup.sh | cut -d' ' -f1; }

setup() {
  bash scripts/setup.sh >&2
  mkdir -p "$build"
  setup_id >"$stamp"
}

configure() {
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_TESTS=OFF -DQEV_BUILD_BENCH=OFF \
    "${launcher[@]}" >&2
}

build() {
  local status=0
  # What ninja says of a build with nothing to do is not news.
  (cd "$build" && ninja -j "$jobs" Ovicon Ovimar) 2>&1 |
    { grep -Ev '^(ninja: no work to do\.|\[0/[0-9]+\] Re-checking globbed directories\.\.\.)$' || true; } >&2 ||
    status=$?
  return "$status"
}

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
fresh_setup=0
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$(setup_id)" ] || ! command -v cmake ninja >/dev/null; then
  setup
  fresh_setup=1
fi
[ -f "$build/build.ninja" ] || configure
if ! build; then
  # A package removed since the setup, or a configuration made by another
  # version of this script: set up and configure afresh, once.
  [ "$fresh_setup" = 1 ] || setup
  configure
  build
fi

if [ $# -gt 0 ]; then
  exec "$build/console/Ovicon" "$@"
fi
echo "No arguments: running the local demonstration (no QEV server is needed)."
exec bash scripts/demo.sh "$build/console/Ovicon"
