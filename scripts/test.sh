#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites, the sanitizer runs of the platform
# layers, the fuzz smoke run and the Python tests. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=$root
export PYTHON=/usr/bin/python3

scripts/install-deps.sh

configure() {  # configure <build dir> [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DPython3_EXECUTABLE=$PYTHON "$@" >/dev/null
}

echo "== build"
configure build
cmake --build build -j "$jobs"

echo "== C++ tests"
ctest --test-dir build --output-on-failure -j "$jobs"

for san in address thread; do
  echo "== platform tests under the $san sanitizer"
  configure "build-$san" -DZEMBRIX_SANITIZE=$san -DZEMBRIX_PLATFORM_ONLY=ON -DZEMBRIX_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug
  cmake --build "build-$san" -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp" \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "build-$san" --output-on-failure -j "$jobs"
done

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra" .sh)"
  bash "$extra" "$root/build"
done
echo "== all tests passed"
