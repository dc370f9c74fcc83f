#!/usr/bin/env bash
# Whole-file reads through `Zembrix.read_file` against a raw gRPC C++ client and a pure-Python
# grpcio client of the same test Worker, and `Zembrix.write_file` with one and two replicas against
# raw gRPC C++ WriteBlock streams of the same size to Workers that discard what they are sent; medians of
# interleaved repetitions of one run.
# Usage: bench/file_io.sh [build dir] [file_io.py options: --repetitions N --blocks N --block-mib N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target _zembrix zembrix-test-cluster file_read_baseline file_write_baseline >/dev/null
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests" exec /usr/bin/python3 bench/file_io.py "$build" "$@"
