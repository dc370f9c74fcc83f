#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites, plain and under ASan+UBSan and TSan, the
# fuzz smoke run and the Python tests. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=$root
# Objects built in another checkout serve this one too: the compiler cache keys on paths relative
# to the checkout and not on its directory (debug info may then name the other checkout).
export CCACHE_NOHASHDIR=1
export PYTHON=/usr/bin/python3

scripts/install-deps.sh

configure() {  # configure <build dir> [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DPython3_EXECUTABLE=$PYTHON "$@" >/dev/null
}

echo "== build"
# The demo command builds the same tree: one of the two waits for the other's build.
mkdir -p build
exec {build_lock}>build/.lock
flock -n "$build_lock" || { echo "waiting for the build of build/ by another command"; flock "$build_lock"; }
configure build
cmake --build build -j "$jobs"
exec {build_lock}>&-

echo "== C++ tests"
ctest --test-dir build --output-on-failure -j "$jobs"

# The whole C++ suite again under each sanitizer. The builds skip what no test needs (benchmarks,
# examples, the Python extension). The binding's C++ test embeds the system interpreter, which is
# never finalised and keeps what it allocated until exit: under ASan it runs without the leak
# check.
# suppress_equal_addresses=0: gRPC (not instrumented) hands message bytes to and from our threads
# through synchronisation the sanitizer cannot see, so every word of a transferred message is a
# suppressed race, and the sanitizer keeps each suppressed address in a list it scans linearly
# for the next one: a few MiB stall a test for minutes. The list only spares a second report of
# one address, which halt_on_error makes moot.
sanitizer_env=(
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppress_equal_addresses=0 suppressions=$root/scripts/tsan.supp"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
)
embedded_python='^python_(binding|awaitable)_test$'
for san in address thread; do
  echo "== C++ tests under the $san sanitizer"
  configure "build-$san" -DZEMBRIX_SANITIZE=$san -DCMAKE_BUILD_TYPE=Debug -DZEMBRIX_BUILD_BENCH=OFF \
    -DZEMBRIX_BUILD_EXAMPLES=OFF -DZEMBRIX_BUILD_PYTHON=OFF
  cmake --build "build-$san" -j "$jobs"
  if [ "$san" = address ]; then
    env "${sanitizer_env[@]}" ctest --test-dir "build-$san" --output-on-failure -j "$jobs" -E "$embedded_python"
    env "${sanitizer_env[@]}" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
      ctest --test-dir "build-$san" --output-on-failure -R "$embedded_python"
  else
    env "${sanitizer_env[@]}" ctest --test-dir "build-$san" --output-on-failure -j "$jobs"
  fi
done

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra" .sh)"
  bash "$extra" "$root/build"
done
echo "== all tests passed"
