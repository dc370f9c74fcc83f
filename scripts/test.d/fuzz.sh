#!/usr/bin/env bash
# Fuzz smoke run of the response validator: builds the libFuzzer target with clang (ASan + UBSan)
# from the validator's sources and the protobuf code generated in the main build, then runs it
# for a bounded time from the seed corpus in the tree. Usage: fuzz.sh <build dir> [seconds]
set -euo pipefail
build=$(realpath "$1")
seconds=${2:-${FUZZ_SECONDS:-30}}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$build/fuzz
mkdir -p "$out/corpus"
gen=$build/proto
srcs=("$root/src/generated/decode.cc" "$root/src/generated/decode_fuzz.cc")
for pkg in block file metric sasl version; do
  srcs+=("$gen/com/vantel/lum/zembrix/grpc/$pkg.pb.cc")
done
# Each object is compiled on its own so that a warning-free build of ours is kept apart from the
# generated code.
objs=()
for src in "${srcs[@]}"; do
  obj=$out/$(basename "$src").o
  flags=(-std=c++2b -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  clang++ "${flags[@]}" -w -I"$gen" -I"$root/src" $(pkg-config --cflags protobuf grpc++) -c "$src" -o "$obj"
  objs+=("$obj")
done
clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" -o "$out/decode_fuzz" \
  $(pkg-config --libs grpc++ protobuf)
# New inputs go to a scratch corpus in the build tree; the seeds in the tree stay as they are.
"$out/decode_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$out/corpus" "$root/testing/fuzz/corpus/decode" 2>&1 | tail -n 15
