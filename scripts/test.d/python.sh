#!/usr/bin/env bash
# The Python tests against the extension of the build directory $1, then an install check:
# `pip install .` into a fresh virtual environment yields an abi3 wheel that imports.
set -euo pipefail
build=${1:?usage: python.sh <build dir>}
root=$(cd "$(dirname "$0")/../.." && pwd)
python=/usr/bin/python3

cmake --build "$build" --target _zembrix zembrix-test-cluster -j "${JOBS:-4}" >/dev/null
PYTHONPATH="$build/bindings/python/pkg" "$python" -m pytest -q -p no:cacheprovider "$root/bindings/python/tests"

echo "-- pip install into a fresh virtual environment"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$python" -m venv --system-site-packages "$tmp/venv"
# Reuse the test build (no second compile).
ZEMBRIX_CMAKE_BUILD_DIR="$build" "$tmp/venv/bin/python" -m pip install --no-build-isolation --no-index \
  --no-deps -q "$root"
wheel_info=$(ls -d "$tmp"/venv/lib/python3*/site-packages/zembrix-0.2.1.dist-info)/WHEEL
grep -qx "Tag: cp311-abi3-linux_[a-z0-9_]*" "$wheel_info" || {
  echo "installed wheel is not tagged abi3:" >&2; cat "$wheel_info" >&2; exit 1; }
version=$(cd "$tmp" && "$tmp/venv/bin/python" -c "import zembrix; print(zembrix.__version__)")
[ "$version" = "0.2.1" ] || { echo "installed package reports version '$version'" >&2; exit 1; }
echo "installed $(grep '^Tag:' "$wheel_info"), version $version"
