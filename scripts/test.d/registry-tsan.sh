#!/usr/bin/env bash
# Builds the metrics registry and its test alone under ThreadSanitizer and runs it. The registry
# depends on the standard library only, so this needs no sanitizer build of the whole SDK.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build}/registry-tsan
mkdir -p "$out"
launcher=$(command -v ccache || true)
$launcher g++ -std=c++23 -O1 -g -fsanitize=thread -fno-omit-frame-pointer -I"$root/src" \
  "$root/src/metrics_registry.cc" "$root/src/metrics_registry_test.cc" \
  -o "$out/metrics_registry_tsan_test" -lgtest -lgtest_main -pthread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$out/metrics_registry_tsan_test"
