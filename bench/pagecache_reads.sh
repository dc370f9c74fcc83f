#!/usr/bin/env bash
# Sequential FileReader reads served by a hot client page cache against the same reads served by
# the test Worker; medians of interleaved repetitions of one run, as ratios.
# Usage: bench/pagecache_reads.sh [build dir] [pagecache_reads.py options: --repetitions N --mib N --cache-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target _zembrix zembrix-test-cluster >/dev/null
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests" exec /usr/bin/python3 bench/pagecache_reads.py "$@"
