"""Driver of bench/read_memory.sh: how much memory and time a whole-file read takes in the Python
client, against the size of the file and against a raw C++ client of the same test Worker.

Per repetition, in this order (each variant once, so that drifts of the machine touch all alike):

  - read_file: `Zembrix.read_file` of the file;
  - reader: `Zembrix.open_file` of the file, then `FileReader.read()` to the end;
  - raw: gRPC's synchronous C++ client (file_read_baseline, bench/raw_read.py) reading the same
    blocks from the same Worker, one stream per block, an acknowledgement per chunk, each chunk
    copied once into one freshly allocated buffer: the one-copy transfer with nothing around it.

The peak-memory rise of a Python read is VmHWM of /proc/self/status after the read less VmRSS
before it, with the peak reset (clear_refs) just before the read; the benchmark (not the library)
first gives glibc's free memory back to the system (malloc_trim), so that memory freed by an
earlier read and still resident neither hides nor pads the next one's. The rise is reported as a
ratio to the file's size: the result itself is 1.0. Memory that the read leaves resident once its
result is gone (beyond the resident size before the first read, e.g. buffers kept for reuse) would
hide in that rise, so it is reported too. The Worker runs out of process (the test cluster
program), so the figures are the client's alone.

Speed: the seconds of each read (the Python ones measured around the call, the raw one inside its
process), median of interleaved repetitions; the ratio is the throughput of `read_file` over the
raw client's.
"""

import argparse
import statistics
import sys
import time

import zembrix
from cluster import Cluster
from peak_memory import reset_peak, status_kib
from raw_read import RawBlockReader

MiB = 1 << 20
PATH = "/bench/whole"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--file-mib", type=int, default=512)
    parser.add_argument("--block-mib", type=int, default=64)
    args = parser.parse_args()
    total = args.file_mib * MiB
    block_length = args.block_mib * MiB
    if total % block_length:
        raise SystemExit("--file-mib must be a multiple of --block-mib")
    chunk_size = MiB  # the configuration's default chunk size

    with Cluster(masters=1, workers=1) as cluster:
        block_ids = cluster.control(
            "add_file", path=PATH, length=total, block_size=block_length, workers=["worker0"]
        )["block_ids"]
        raw = RawBlockReader(args.build, cluster.workers[0], block_length, chunk_size, block_ids)
        fs = zembrix.Zembrix(cluster.config())
        tail = fs.read_range(PATH, total - 4096, 4096)

        def checked(data):
            if len(data) != total or data[-4096:] != tail:
                raise RuntimeError("wrong bytes read")

        reset_peak()
        first = status_kib("VmRSS")
        retained = {}

        def python_read(name, read):
            """Runs `read()`; returns (seconds, peak rise in bytes). Notes what stays resident once
            the result is gone, beyond the resident size before the first read."""
            reset_peak()
            before = status_kib("VmRSS")
            start = time.perf_counter()
            data = read()
            elapsed = time.perf_counter() - start
            peak = status_kib("VmHWM")
            checked(data)
            del data
            reset_peak()
            retained.setdefault(name, []).append((status_kib("VmRSS") - first) * 1024)
            return elapsed, (peak - before) * 1024

        def whole_file():
            return fs.read_file(PATH)

        def to_the_end():
            with fs.open_file(PATH) as reader:
                return reader.read()

        variants = {
            "read_file": lambda: python_read("read_file", whole_file),
            "reader": lambda: python_read("reader", to_the_end),
            "raw": lambda: (raw.read_seconds(), None),
        }
        for run in variants.values():  # warm-up: connections, allocator
            run()
        seconds = {name: [] for name in variants}
        rises = {name: [] for name in variants}
        for _ in range(args.repetitions):
            for name, run in variants.items():
                elapsed, rise = run()
                seconds[name].append(elapsed)
                if rise is not None:
                    rises[name].append(rise)
        fs.close()
        raw.close()
        status = cluster.stop()
    if status != 0:
        raise RuntimeError(f"the test cluster ended with status {status}")

    med = {name: statistics.median(v) for name, v in seconds.items()}
    gib = total / (1 << 30)
    print(f"whole-file read of {args.file_mib} MiB ({total // block_length} blocks of {args.block_mib} MiB, "
          f"1 MiB chunks) from one test Worker (out of process), median of {args.repetitions} interleaved "
          f"repetitions")
    labels = {
        "read_file": "Zembrix.read_file",
        "reader": "FileReader.read() to the end",
        "raw": "raw gRPC C++, one copy",
    }
    for name in variants:
        line = f"  {labels[name]:30s} {med[name]:7.3f} s  {gib / med[name]:6.2f} GiB/s"
        if rises[name]:
            line += f"  peak rise {statistics.median(rises[name]) / total:5.2f} x the file"
            line += f", resident after {statistics.median(retained[name]) / total:5.2f} x"
        print(line)
    for name in ("read_file", "reader"):
        print(f"ratio {labels[name]} peak rise / file size: {statistics.median(rises[name]) / total:.2f} "
              f"(goal <= 1.25)")
    print(f"ratio Zembrix.read_file / raw C++ throughput: {med['raw'] / med['read_file']:.2f} (goal >= 0.90)")


if __name__ == "__main__":
    sys.exit(main())
