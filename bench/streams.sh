#!/usr/bin/env bash
# The Python stream classes against the whole-file methods and Python's own buffered file reads:
# FileReader.read() against Zembrix.read_file, small FileReader.read(100) calls against
# io.BufferedReader.read(100) over a local file, FileWriter.write in 1 MiB pieces against
# Zembrix.write_file, and the whole reads against a raw gRPC C++ client of the same Worker; medians
# of interleaved repetitions of one run, as ratios.
# Usage: bench/streams.sh [build dir] [streams.py options: --repetitions N --read-mib N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target _zembrix zembrix-test-cluster file_read_baseline >/dev/null
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests" exec /usr/bin/python3 bench/streams.py "$build" "$@"
