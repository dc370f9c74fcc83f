#!/usr/bin/env bash
# Peak-memory rise of a whole-file read in the Python client (`Zembrix.read_file` and
# `FileReader.read()` to the end of a 512 MiB file) as a ratio to the file's size, and the speed of
# `read_file` against a raw gRPC C++ one-copy client of the same test Worker; medians of
# interleaved repetitions of one run.
# Usage: bench/read_memory.sh [build dir] [read_memory.py options: --repetitions N --file-mib N --block-mib N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target _zembrix zembrix-test-cluster file_read_baseline >/dev/null
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests" exec /usr/bin/python3 bench/read_memory.py "$build" "$@"
