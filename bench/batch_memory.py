"""Driver of bench/batch_memory.sh: the peak resident memory of this (the client's) process while 64
block streams read at once, against the bound README states ("Memory of block streams": about a
stream's window plus its queued messages, 9-10 MiB per stream with the defaults). The Workers run
out of process (the test cluster program), so the figure is the client's alone.

  - read_file: 64 threads each call `Zembrix.read_file` of a file of its own; the results
    (64 files) are held, legitimately, until all are done;
  - readers: `Zembrix.batch_open_file` of the 64 files, then 64 threads each read their reader to
    the end in 1 MiB pieces that are dropped at once (what they hold: one piece each).

The peak is VmHWM of /proc/self/status, reset before each repetition (clear_refs); the overhead is
the peak less the resident memory before the reads and less what the reads legitimately hold, per
stream. Before each repetition the benchmark (not the library) gives glibc's free memory back to
the system (malloc_trim), so that memory freed by an earlier repetition and still resident neither
hides nor pads the next one's. Medians of interleaved repetitions.
"""

import argparse
import statistics
import threading

import zembrix
from cluster import Cluster
from peak_memory import reset_peak, status_kib

MiB = 1 << 20
STREAMS = 64


def in_threads(fns):
    start = threading.Barrier(len(fns))
    results = [None] * len(fns)
    errors = []

    def run(i):
        start.wait()
        try:
            results[i] = fns[i]()
        except BaseException as e:  # reported after the join
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(fns))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--file-mib", type=int, default=16)
    args = parser.parse_args()
    length = args.file_mib * MiB

    with Cluster(masters=1, workers=2) as cluster:
        paths = [f"/bench/m{i}" for i in range(STREAMS)]
        for i, path in enumerate(paths):
            cluster.control("add_file", path=path, length=length, block_size=64 * MiB,
                            workers=[f"worker{i % 2}"], seed=i % 4)
        fs = zembrix.Zembrix(cluster.config())

        def whole_files():
            data = in_threads([lambda p=p: fs.read_file(p) for p in paths])
            if any(len(d) != length for d in data):
                raise RuntimeError("short read")
            return STREAMS * length  # held until every read is done

        def pieces(reader):
            with reader:
                n = 0
                while piece := reader.read(MiB):
                    n += len(piece)
                return n

        def readers():
            opened = fs.batch_open_file(paths)
            got = in_threads([lambda r=r: pieces(r) for r in opened])
            if any(n != length for n in got):
                raise RuntimeError("short read")
            return STREAMS * MiB

        variants = {"read_file": whole_files, "readers": readers}
        for run in variants.values():  # warm-up: connections, allocator, threads
            run()
        samples = {name: [] for name in variants}
        for _ in range(args.repetitions):
            for name, run in variants.items():
                reset_peak()
                before = status_kib("VmRSS")
                held = run()
                peak = status_kib("VmHWM")
                samples[name].append(((peak - before) * 1024 - held) / STREAMS)
        fs.close()
        status = cluster.stop()
    if status != 0:
        raise RuntimeError(f"the test cluster ended with status {status}")

    print(f"peak resident memory of the client, {STREAMS} concurrent block streams of {args.file_mib} MiB files "
          f"(Workers out of process), beyond what the reads hold; median of {args.repetitions} interleaved "
          f"repetitions")
    labels = {
        "read_file": f"{STREAMS} threads x Zembrix.read_file",
        "readers": f"batch_open_file + {STREAMS} threads x read(1 MiB)",
    }
    for name in variants:
        per_stream = statistics.median(samples[name]) / MiB
        print(f"  {labels[name]:44s} {per_stream:6.2f} MiB per stream  {per_stream * STREAMS:7.1f} MiB in all "
              f"(bound: 9-10 MiB per stream)")


if __name__ == "__main__":
    main()
