#!/usr/bin/env bash
# Starts the local test cluster, runs the C++ walk-through against it, then the Python client
# `Zembrix` (namespace, files, streams) and `AsyncZembrix` against the same cluster. The cluster
# stops when this script ends.
set -euo pipefail
build=${1:-build}
coproc CLUSTER { exec "$build/testing/cluster/zembrix-test-cluster"; }
trap 'exec {CLUSTER[1]}>&- 2>/dev/null || true; wait "$CLUSTER_PID" 2>/dev/null || true' EXIT
read -r -t 30 addresses <&"${CLUSTER[0]}"
echo "test cluster: $addresses"
master=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["master"])' "$addresses")

"$build/examples/zembrix-demo" "$master"

# A completed file for the Python client to find, made through the cluster's control interface.
echo '{"cmd": "add_file", "path": "/demo/inbox/report.csv", "length": 1000, "block_size": 256}' >&"${CLUSTER[1]}"
read -r -t 30 answer <&"${CLUSTER[0]}"

echo "Python client:"
PYTHONPATH="$build/bindings/python/pkg" /usr/bin/python3 - "$master" <<'PY'
import sys
import zembrix
from zembrix.exceptions import NotFound

config = zembrix.Config(sys.argv[1])
print(f"  zembrix {zembrix.__version__}")
with zembrix.Zembrix(config) as fs:
    print(f"  connected: {fs!r}")
    fs.mkdir("/demo/archive/2026", recursive=True)
    print("  mkdir /demo/archive/2026 (recursive)")
    for status in fs.list_status("/demo", recursive=True):
        kind = "dir " if status.folder else "file"
        print(f"    {kind} {status.path:28s} {status.length:6d} bytes")
    report = fs.get_status("/demo/inbox/report.csv")
    print(f"  status: {report.path} length={report.length} block_size={report.block_size_bytes} "
          f"completed={report.completed}")
    fs.rename("/demo/inbox/report.csv", "/demo/archive/2026/report.csv")
    print("  rename /demo/inbox/report.csv -> /demo/archive/2026/report.csv")
    print(f"  exists old name: {fs.exists('/demo/inbox/report.csv')}, "
          f"new name: {fs.exists('/demo/archive/2026/report.csv')}")
    data = bytes(range(256)) * 4096 + b"tail"
    written = fs.write_file("/demo/data/blob.bin", data, block_size_bytes=256 * 1024, recursive=True)
    print(f"  write_file /demo/data/blob.bin: {written} bytes in blocks of 256 KiB")
    print(f"  read_file equal: {fs.read_file('/demo/data/blob.bin') == data}, "
          f"read_range(262140, 8): {fs.read_range('/demo/data/blob.bin', 262140, 8).hex()}")
    with fs.create_file("/demo/data/log.txt") as writer:
        for line in (b"first line\n", b"second line\n"):
            writer.write(line)
    reader = fs.open_file("/demo/data/log.txt")
    reader.seek(11)
    print(f"  stream: seek(11) then read() -> {reader.read()!r}, tell() = {reader.tell()}")
    reader.close()
    fs.delete("/demo", recursive=True)
    print("  delete /demo (recursive)")
    try:
        fs.get_status("/demo")
    except NotFound as e:
        print(f"  get_status /demo: NotFound({e})")
print(f"  closed: {fs!r}")

import asyncio

async def main():
    async with await zembrix.AsyncZembrix.connect(config) as afs:
        await afs.batch_create_dir([f"/async/d{i}" for i in range(8)], recursive=True)
        found = await afs.batch_exists([f"/async/d{i}" for i in range(10)])
        print(f"  asyncio: batch_create_dir of 8, batch_exists of 10 -> {sum(found)} found")
        await afs.write_file("/async/hello.txt", b"hello from asyncio")
        print(f"  asyncio: read_file -> {await afs.read_file('/async/hello.txt')!r}")
        await afs.delete("/async", recursive=True)

asyncio.run(main())
PY
