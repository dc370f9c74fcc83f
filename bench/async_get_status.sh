#!/usr/bin/env bash
# 1,000 concurrent `AsyncZembrix.get_status` calls (metadata cache disabled) awaited with
# `asyncio.gather`, against the same 1,000 GetStatus calls made with `grpc.aio` on the same loop;
# then the asyncio bridge's own cost per awaitable. Medians of interleaved repetitions of one run.
# Usage: bench/async_get_status.sh [build dir] [repetitions] [calls per repetition]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target _zembrix zembrix-test-cluster awaitable_cost >/dev/null
# Python messages for the grpc.aio baseline, generated from the same protocol files.
messages=$(mktemp -d)
trap 'rm -rf "$messages"' EXIT
protoc -I proto --python_out="$messages" proto/com/vantel/lum/zembrix/grpc/*.proto
PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests:$messages" /usr/bin/python3 bench/async_get_status.py \
  "${2:-15}" "${3:-1000}"
"$build/bench/awaitable_cost" "${2:-15}" 10000
