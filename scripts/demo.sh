#!/usr/bin/env bash
# The main job: builds the library and runs the demo against the local test cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD
# Objects built in another checkout serve this one too: the compiler cache keys on paths relative
# to the checkout and not on its directory (debug info may then name the other checkout).
export CCACHE_NOHASHDIR=1
scripts/install-deps.sh
# The test command builds the same tree: one of the two waits for the other's build.
mkdir -p build
exec {build_lock}>build/.lock
flock -n "$build_lock" || { echo "waiting for the build of build/ by another command"; flock "$build_lock"; }
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j "$(nproc)"
exec {build_lock}>&-
if [ -x scripts/demo.d/run.sh ]; then
  exec scripts/demo.d/run.sh build
fi
echo "zembrix $(grep -o '"[0-9.]*"' src/version.h) built; the demo grows with the system."
