"""Driver of bench/streams.sh.

  - whole reads: `FileReader.read()` of one file against `Zembrix.read_file` of the same file and
    against gRPC's synchronous C++ client reading the file's blocks from the same Worker
    (file_read_baseline: one stream per block, an acknowledgement per chunk, each chunk copied
    once into one buffer, on a channel with the library's settings);
  - small reads: `FileReader.read(100)` calls over a 10 MiB file against `io.BufferedReader.read(100)`
    over a local file of the same bytes, per call; the file's blocks are 1 MiB, the read-ahead's
    size, so the Worker's ReadBlock calls count the reader's crossings into the runtime;
  - writes: `FileWriter.write` in 1 MiB pieces against `Zembrix.write_file` of the same bytes
    (MustCache, removed again outside the timing).

Every repetition runs each variant once, in the same order, so that drifts of the machine touch
all of them alike; the report gives the median per variant and the ratios.
"""

import argparse
import io
import os
import random
import statistics
import tempfile
import time

import zembrix
from cluster import READ_BLOCK_PATH, Cluster
from raw_read import RawBlockReader

MiB = 1 << 20
SMALL_CALLS = 100_000


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", help="the build directory, for the raw C++ baseline")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--read-mib", type=int, default=256)
    args = parser.parse_args()

    with Cluster(workers=1) as cluster:
        fs = zembrix.Zembrix(cluster.config())
        big = random.Random(1).randbytes(MiB) * args.read_mib
        fs.write_file("/bench/big", big, write_type=zembrix.WriteType.MustCache, recursive=True)
        small = big[: 10 * MiB]
        fs.write_file("/bench/small", small, write_type=zembrix.WriteType.MustCache, block_size_bytes=MiB)
        local = tempfile.NamedTemporaryFile(delete=False)
        local.write(small)
        local.close()
        piece = big[: 64 * MiB]
        big_file = cluster.control("file", path="/bench/big")["file"]
        baseline = None
        if args.build and args.read_mib * MiB % big_file["block_size"] == 0:
            baseline = RawBlockReader(args.build, cluster.workers[0], big_file["block_size"], MiB,
                                      big_file["block_ids"])

        samples = {name: [] for name in ("raw C++ read", "read_file", "reader.read()", "reader.read(100)",
                                         "buffered.read(100)", "write_file", "writer.write(1 MiB)")}
        crossings = []
        for rep in range(args.repetitions):
            def whole():
                with fs.open_file("/bench/big") as r:
                    return r.read()

            # The two whole reads take turns going first; each result is gone before the next read.
            whole_reads = [("read_file", lambda: fs.read_file("/bench/big")), ("reader.read()", whole)]
            if rep % 2:
                whole_reads.reverse()
            for name, fn in whole_reads:
                t, data = timed(fn)
                assert len(data) == len(big)
                samples[name].append(t)
                del data
            if baseline:
                samples["raw C++ read"].append(baseline.read_seconds())

            cluster.control("clear_calls", server="worker0")
            with fs.open_file("/bench/small") as r:
                read = r.read
                t, _ = timed(lambda: [read(100) for _ in range(SMALL_CALLS)])
            samples["reader.read(100)"].append(t / SMALL_CALLS)
            crossings.append(len(cluster.control("calls", server="worker0", path=READ_BLOCK_PATH)["calls"]))

            with open(local.name, "rb") as f:
                assert isinstance(f, io.BufferedReader)
                read = f.read
                t, _ = timed(lambda: [read(100) for _ in range(SMALL_CALLS)])
            samples["buffered.read(100)"].append(t / SMALL_CALLS)

            t, _ = timed(lambda: fs.write_file("/bench/w1", piece, write_type=zembrix.WriteType.MustCache))
            samples["write_file"].append(t)
            fs.delete("/bench/w1")

            def pieces():
                with fs.create_file("/bench/w2", write_type=zembrix.WriteType.MustCache) as w:
                    view = memoryview(piece)
                    for at in range(0, len(piece), MiB):
                        w.write(view[at : at + MiB])

            t, _ = timed(pieces)
            samples["writer.write(1 MiB)"].append(t)
            fs.delete("/bench/w2")
        os.unlink(local.name)
        fs.close()
        if baseline:
            baseline.close()

    med = {k: statistics.median(v) for k, v in samples.items() if v}
    print(f"{'variant':24s} median")
    for k, v in med.items():
        unit = f"{v * 1e9:10.0f} ns/call" if "100" in k else f"{v * 1e3:10.1f} ms"
        print(f"{k:24s} {unit}")
    print()
    print(f"FileReader.read() / read_file throughput ({args.read_mib} MiB): "
          f"{med['read_file'] / med['reader.read()']:.2f}x (goal >= 0.8)")
    if "raw C++ read" in med:
        print(f"FileReader.read() / raw C++ throughput ({args.read_mib} MiB): "
              f"{med['raw C++ read'] / med['reader.read()']:.2f}x; read_file / raw C++: "
              f"{med['raw C++ read'] / med['read_file']:.2f}x")
    print(f"FileReader.read(100) per call / BufferedReader.read(100): "
          f"{med['reader.read(100)'] / med['buffered.read(100)']:.2f}x (goal <= 3); "
          f"crossings per {SMALL_CALLS} calls: {statistics.median(crossings)}")
    print(f"FileWriter.write(1 MiB pieces) / write_file throughput (64 MiB): "
          f"{med['write_file'] / med['writer.write(1 MiB)']:.2f}x (goal >= 0.9)")


if __name__ == "__main__":
    main()
