"""Driver of bench/pagecache_reads.sh.

Sequential `FileReader` reads of one file served by the client page cache (hot: every page on
local disk and in the kernel's page cache) against the same reads served by the Worker (a client
without the page cache), whole (`read()`) and in 1 MiB pieces. Before timing, the cached client
reads the file once to fill its cache; every timed cached read is checked to reach no Worker.

Every repetition runs each variant once, the order alternating, so that drifts of the machine
touch all of them alike; the report gives the median per variant and the ratios.
"""

import argparse
import random
import statistics
import tempfile
import time

import zembrix
from cluster import READ_BLOCK_PATH, Cluster

MiB = 1 << 20


def read_all(fs, path, piece):
    with fs.open_file(path) as r:
        if piece < 0:
            return len(r.read())
        n = 0
        while chunk := r.read(piece):
            n += len(chunk)
        return n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--cache-dir", default=None, help="default: a new directory under /tmp")
    args = parser.parse_args()
    size = args.mib * MiB

    with Cluster(workers=1) as cluster, tempfile.TemporaryDirectory(dir=args.cache_dir) as cache_dir:
        plain = zembrix.Zembrix(cluster.config())
        cached = zembrix.Zembrix(cluster.config(properties={
            "zembrix.user.client.cache.enabled": "true",
            "zembrix.user.client.cache.dirs": cache_dir,
            # Each of the index's shards holds its share of the capacity; a roomy cache keeps every page.
            "zembrix.user.client.cache.size": str(64 * size),
            "zembrix.user.client.cache.sequential.read.enabled": "true",
            "zembrix.user.client.cache.async.write.enabled": "false",
        }))
        plain.write_file("/bench/f", random.Random(1).randbytes(MiB) * args.mib,
                         write_type=zembrix.WriteType.MustCache, recursive=True)
        assert read_all(cached, "/bench/f", -1) == size

        def served_by_worker():
            return len(cluster.control("calls", server="worker0", path=READ_BLOCK_PATH)["calls"])

        variants = [("worker, read()", plain, -1), ("cache, read()", cached, -1),
                    ("worker, read(1 MiB)", plain, MiB), ("cache, read(1 MiB)", cached, MiB)]
        samples = {name: [] for name, _, _ in variants}
        for rep in range(args.repetitions):
            for name, fs, piece in (variants if rep % 2 == 0 else variants[::-1]):
                cluster.control("clear_calls", server="worker0")
                start = time.perf_counter()
                n = read_all(fs, "/bench/f", piece)
                samples[name].append(time.perf_counter() - start)
                assert n == size
                if fs is cached:
                    calls = served_by_worker(); assert calls == 0, f"{name}: the cached read reached the Worker ({calls} calls)"
        plain.close()
        cached.close()

    med = {k: statistics.median(v) for k, v in samples.items()}
    print(f"{'variant':24s} {'median':>10s} {'GiB/s':>8s}")
    for k, v in med.items():
        print(f"{k:24s} {v * 1e3:8.1f} ms {size / v / 2**30:8.2f}")
    for how in ("read()", "read(1 MiB)"):
        print(f"hot cache / Worker, {how}, {args.mib} MiB: "
              f"{med[f'worker, {how}'] / med[f'cache, {how}']:.2f}x throughput")


if __name__ == "__main__":
    main()
