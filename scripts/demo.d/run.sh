#!/usr/bin/env bash
# Starts the local test cluster, runs the C++ walk-through against it and shows the Python
# package's view of the same configuration. The cluster stops when this script ends.
set -euo pipefail
build=${1:-build}
coproc CLUSTER { exec "$build/testing/cluster/zembrix-test-cluster"; }
trap 'exec {CLUSTER[1]}>&- 2>/dev/null || true; wait "$CLUSTER_PID" 2>/dev/null || true' EXIT
read -r -t 30 addresses <&"${CLUSTER[0]}"
echo "test cluster: $addresses"
master=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["master"])' "$addresses")

"$build/examples/zembrix-demo" "$master"

echo "Python package:"
PYTHONPATH="$build/bindings/python/pkg" /usr/bin/python3 - "$master" <<'PY'
import sys
import zembrix
from zembrix.exceptions import ZembrixError

config = zembrix.Config(sys.argv[1])
print(f"  zembrix {zembrix.__version__}: {config!r}")
print(f"  write types: {', '.join(str(t) for t in (zembrix.WriteType.MustCache, zembrix.WriteType.CacheThrough))}")
print(f"  exceptions: {', '.join(c.__name__ for c in ZembrixError.__subclasses__())}")
PY
