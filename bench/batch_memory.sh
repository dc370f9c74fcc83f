#!/usr/bin/env bash
# Peak resident memory of the Python client while 64 block streams read at once (64 threads of
# `Zembrix.read_file`, and `batch_open_file` with 64 readers read in 1 MiB pieces), Workers out of
# process, per stream beyond what the reads hold, against the bound in README ("Memory of block
# streams"); medians of interleaved repetitions of one run.
# Usage: bench/batch_memory.sh [build dir] [batch_memory.py options: --repetitions N --file-mib N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target _zembrix zembrix-test-cluster >/dev/null
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests" exec /usr/bin/python3 bench/batch_memory.py "$@"
