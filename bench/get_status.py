"""Driver of bench/get_status.sh: one test cluster, one `Zembrix` with the metadata cache disabled
and the C++ baseline program (get_status_baseline) against the same Master. Every repetition runs
each variant once, in the same order, so that drifts of the machine touch all of them alike; the
report gives the median per variant and the ratios to the raw gRPC call."""

import os
import statistics
import subprocess
import sys
import time

import zembrix
from cluster import Cluster

PATH = "/bench/file"


def worker_threads():
    """The worker threads of the module's shared runtime (its default: at least 16)."""
    configured = os.environ.get("ZEMBRIX_ASIO_WORKER_THREADS", "").strip()
    if configured.isdigit():
        return max(int(configured), 1)
    return max(16, os.cpu_count() or 1)


def main(build, repetitions, calls):
    with Cluster(masters=1, workers=1) as cluster:
        cluster.control("add_file", path=PATH, length=1, block_size=4)
        baseline = subprocess.Popen(
            [f"{build}/bench/get_status_baseline", cluster.master, PATH, str(worker_threads())],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

        def cxx(mode):
            baseline.stdin.write(f"{mode} {calls}\n")
            baseline.stdin.flush()
            return int(baseline.stdout.readline())

        def client(metadata_cache):
            properties = {"zembrix.user.metadata.cache.enabled": "true" if metadata_cache else "false"}
            return zembrix.Zembrix(zembrix.Config(cluster.master, properties=properties))

        def python(fs):
            get_status = fs.get_status

            def run():
                start = time.perf_counter_ns()
                for _ in range(calls):
                    get_status(PATH)
                return (time.perf_counter_ns() - start) // calls

            return run

        uncached, cached = client(False), client(True)
        variants = {
            "raw": lambda: cxx("raw"),
            "bridge": lambda: cxx("bridge"),
            "sdk": lambda: cxx("sdk"),
            "python": python(uncached),
            "sdk_cached": lambda: cxx("cached"),
            "python_cached": python(cached),
        }
        for run in variants.values():  # warm-up: connections, caches, allocator
            run()
        samples = {name: [] for name in variants}
        for _ in range(repetitions):
            for name, run in variants.items():
                samples[name].append(run())
        uncached.close()
        cached.close()
        baseline.stdin.close()
        baseline.wait(timeout=30)

    med = {name: statistics.median(values) for name, values in samples.items()}
    raw = med["raw"]
    print(f"GetStatus latency, median of {repetitions} interleaved repetitions of {calls} calls (ns/call)")
    labels = {
        "raw": "raw gRPC synchronous unary call",
        "bridge": "runtime blocking entry, empty task",
        "sdk": "BaseFileSystem::get_status, blocking entry",
        "python": "Zembrix.get_status",
        "sdk_cached": "the same two from the metadata cache: C++",
        "python_cached": "                                   Python",
    }
    for name in variants:
        print(f"  {labels[name]:44s} {med[name]:9.0f}  {med[name] / raw:5.2f}x raw")
    print("breakdown of Zembrix.get_status over the raw call (ns/call):")
    print(f"  hand-off to a runtime thread and back        {med['bridge']:9.0f}")
    print(f"  call frame, gRPC bridge, record conversion   {med['sdk'] - med['bridge'] - raw:9.0f}")
    print(f"  Python layer, uncached minus C++ uncached    {med['python'] - med['sdk']:9.0f}")
    print(f"  Python layer, cached minus C++ cached        {med['python_cached'] - med['sdk_cached']:9.0f}"
          "   (arguments, refusal tests, interpreter lock, URIStatus object)")
    print(f"ratio Zembrix.get_status / raw gRPC: {med['python'] / raw:.2f} (goal <= 1.30)")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
