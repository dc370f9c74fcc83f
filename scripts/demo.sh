#!/usr/bin/env bash
# The main job: builds the library and runs the demo against the local test cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD
# Objects built in another checkout serve this one too: the compiler cache keys on paths relative
# to the checkout and not on its directory (debug info may then name the other checkout).
export CCACHE_NOHASHDIR=1
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j "$(nproc)"
if [ -x scripts/demo.d/run.sh ]; then
  exec scripts/demo.d/run.sh build
fi
echo "zembrix $(grep -o '"[0-9.]*"' src/version.h) built; the demo grows with the system."
