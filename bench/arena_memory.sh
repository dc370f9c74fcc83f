#!/usr/bin/env bash
# Resident memory of the Python client over long loops of `Zembrix.read_file`, `FileReader` reads and
# 32 gathered `AsyncZembrix.read_file` calls of a 1 MiB file, each in a child process of its own with
# glibc's default arena limit and with MALLOC_ARENA_MAX=2, interleaved in one run: the resident
# growth per 100,000 calls, the final resident size and glibc's heap in use (which stays flat: the
# growth is freed memory kept in the allocator's arenas).
# Usage: bench/arena_memory.sh [build dir] [arena_memory.py options: --calls N --warm-up N --checkpoints N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target _zembrix zembrix-test-cluster >/dev/null
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests" exec /usr/bin/python3 bench/arena_memory.py "$@"
