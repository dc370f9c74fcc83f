#!/usr/bin/env bash
# The main job: builds the library and runs the demo against the local test cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j "$(nproc)"
if [ -x scripts/demo.d/run.sh ]; then
  exec scripts/demo.d/run.sh build
fi
echo "zembrix $(grep -o '"[0-9.]*"' src/version.h) built; the demo grows with the system."
