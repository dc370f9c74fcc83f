#!/usr/bin/env bash
# The Python tests against an ASan+UBSan build of the extension, run by Debian's interpreter.
#
# The extension comes from the C++ suite's sanitizer tree, build-address: it builds the binding
# layer and the test cluster program already, and leaves only the extension itself out of its
# default targets, so this costs one more link instead of a second sanitizer build. A tree not yet
# made is configured as scripts/test.sh configures it.
#
# The interpreter is not instrumented: the sanitizer runtime must be the first library of the
# process, hence LD_PRELOAD, with the C++ runtime beside it: the sanitizer looks up the functions it
# intercepts as it starts, and would otherwise miss those of C++ exceptions (the interpreter loads
# the C++ runtime only with the extension). The interpreter keeps what it allocated
# until exit, so the leak check is off; any other report ends the run. Subprocesses of the tests
# (fresh interpreters, the test cluster program) inherit the settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-address
python=/usr/bin/python3
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DPython3_EXECUTABLE=$python -DZEMBRIX_SANITIZE=address \
    -DCMAKE_BUILD_TYPE=Debug -DZEMBRIX_BUILD_BENCH=OFF -DZEMBRIX_BUILD_EXAMPLES=OFF -DZEMBRIX_BUILD_PYTHON=OFF \
    >/dev/null
fi
grep -qx "ZEMBRIX_SANITIZE:STRING=address" "$build/CMakeCache.txt" || {
  echo "$build is not an address-sanitizer build" >&2; exit 1; }
cmake --build "$build" --target _zembrix zembrix-test-cluster -j "${JOBS:-4}" >/dev/null

preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
for lib in $preload; do
  [ -e "$lib" ] || { echo "$lib not found" >&2; exit 1; }
done

# pytest captures only what Python writes (--capture=sys): a report goes straight to the standard
# error, which a process that the sanitizer ends would otherwise take with it. A subprocess's
# report reaches its test, which sees the subprocess fail.
env LD_PRELOAD="$preload" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  PYTHONPATH="$build/bindings/python/pkg" \
  "$python" -m pytest -q --capture=sys -p no:cacheprovider "$root/bindings/python/tests"
