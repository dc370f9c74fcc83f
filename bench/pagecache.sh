#!/usr/bin/env bash
# Runs the page cache benchmarks with interleaved repetitions and prints the medians and the
# get_into / open+pread+close ratio measured in the same run.
# Usage: bench/pagecache.sh [build dir] [repetitions]   (defaults: build, 9)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
reps=${2:-9}
cmake --build "$build" --target pagecache_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/pagecache_bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
for name, b in sorted(runs.items()):
    rate = b.get("bytes_per_second")
    extra = f"  {rate / 2**30:8.2f} GiB/s" if rate else ""
    print(f"{name:45s} {b['real_time']:10.2f} {b['time_unit']}{extra}")
cache = runs.get("BM_GetInto1MiB/real_time")
plain = runs.get("BM_OpenPreadClose1MiB/real_time")
if cache and plain:
    print(f"get_into / open+pread+close (1 MiB, medians): {cache['bytes_per_second'] / plain['bytes_per_second']:.2f}")
PY
