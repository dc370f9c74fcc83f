#!/usr/bin/env bash
# Runs the bridge benchmarks and prints the bridge/sync ratios measured in the same run.
# Usage: bench/run.sh [build dir] [extra rpc_bench flags...]   (default build dir: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target rpc_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/rpc_bench" "$@" --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def rate(name, key):
    return runs[name][key] if name in runs and key in runs[name] else None
print()
for what, key, unit, scale in (("StreamDownload", "bytes_per_second", "GB/s", 1e9),
                               ("StreamUpload", "bytes_per_second", "GB/s", 1e9),
                               ("Unary", "items_per_second", "calls/s", 1)):
    bridge, sync = rate(f"BM_{what}Bridge", key), rate(f"BM_{what}Sync", key)
    if bridge is None or sync is None:
        continue
    print(f"{what:15s} bridge {bridge / scale:10.3f} {unit}  sync {sync / scale:10.3f} {unit}  "
          f"ratio bridge/sync {bridge / sync:5.2f}")
PY
