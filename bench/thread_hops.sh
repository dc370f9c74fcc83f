#!/usr/bin/env bash
# Thread hops (futex wakes that woke another thread) of the client per blocking `get_status`, per
# awaited `AsyncZembrix.get_status` (1,000 gathered) and per item of `batch_get_status`, by the
# family of the waking thread. Each kind runs twice under strace, with none and with N measured
# calls after the same warm-up; the difference divided by N is what one call costs. Counts, not
# times: strace slows the run but does not change which thread wakes which.
# Usage: bench/thread_hops.sh [build dir] [calls, a multiple of 1000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
calls=${2:-3000}
cmake --build "$build" --target _zembrix zembrix-test-cluster >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONPATH="$build/bindings/python/pkg:bindings/python/tests"
for mode in blocking awaited batch; do
  for n in 0 "$calls"; do
    strace -f -qq -e trace=futex,clone,clone3,execve,prctl -o "$work/trace" \
      /usr/bin/python3 bench/thread_hops.py run "$mode" "$n" "$work/tids"
    /usr/bin/python3 bench/thread_hops.py count "$work/trace" "$work/tids" >"$work/$mode.$n"
  done
  /usr/bin/python3 - "$mode" "$calls" "$work/$mode.0" "$work/$mode.$calls" <<'PY'
import json, sys
mode, calls = sys.argv[1], int(sys.argv[2])
base, run = json.load(open(sys.argv[3])), json.load(open(sys.argv[4]))
per = {k: (run.get(k, 0) - base.get(k, 0)) / calls for k in sorted(set(base) | set(run))}
parts = "  ".join(f"{k} {v:.2f}" for k, v in per.items())
print(f"{mode:8s} thread hops per call {sum(per.values()):.2f}:  {parts}")
PY
done
