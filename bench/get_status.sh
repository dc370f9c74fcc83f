#!/usr/bin/env bash
# `Zembrix.get_status` (metadata cache disabled) against a raw synchronous gRPC GetStatus to the
# same test Master, with the layers in between; medians of interleaved repetitions of one run.
# Usage: bench/get_status.sh [build dir] [repetitions] [calls per repetition]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target _zembrix zembrix-test-cluster get_status_baseline >/dev/null
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests" exec /usr/bin/python3 bench/get_status.py \
  "$build" "${2:-15}" "${3:-2000}"
