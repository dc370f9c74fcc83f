#!/usr/bin/env bash
# `Zembrix.batch_get_status` of empty files against as many sequential `Zembrix.get_status` calls
# (metadata cache off); medians of interleaved repetitions of one run.
# Usage: bench/batch_get_status.sh [build dir] [repetitions] [files]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target _zembrix zembrix-test-cluster >/dev/null
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests" exec /usr/bin/python3 bench/batch_get_status.py \
  "${2:-7}" "${3:-10000}"
