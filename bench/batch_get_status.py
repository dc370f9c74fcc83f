"""Driver of bench/batch_get_status.sh: `Zembrix.batch_get_status` over N empty files against N
sequential `Zembrix.get_status` calls, one client with the metadata cache disabled, one test
cluster. Every repetition runs both variants once, alternating which goes first, so that drifts
of the machine touch both alike; the report gives the medians and their ratio."""

import statistics
import sys
import time

import zembrix
from cluster import Cluster


def main(repetitions, files):
    with Cluster(masters=1, workers=1) as cluster:
        paths = [f"/bench/batch/{i}" for i in range(files)]
        for path in paths:
            cluster.control("add_file", path=path, length=0, block_size=4)
        properties = {"zembrix.user.metadata.cache.enabled": "false"}
        with zembrix.Zembrix(zembrix.Config(cluster.master, properties=properties)) as fs:
            get_status = fs.get_status

            def sequential():
                for path in paths:
                    get_status(path)

            def batch():
                statuses = fs.batch_get_status(paths)
                assert len(statuses) == files

            variants = {"sequential": sequential, "batch": batch}
            for run in variants.values():  # warm-up: connections, allocator
                run()
            samples = {name: [] for name in variants}
            order = list(variants)
            for _ in range(repetitions):
                for name in order:
                    start = time.perf_counter()
                    variants[name]()
                    samples[name].append(time.perf_counter() - start)
                order.reverse()

    med = {name: statistics.median(values) for name, values in samples.items()}
    print(f"GetStatus of {files} empty files, metadata cache off, median of {repetitions} "
          "interleaved repetitions")
    for name, seconds in med.items():
        print(f"  {name:10s} {seconds * 1e3:9.1f} ms  {files / seconds:10.0f} statuses/s")
    print(f"ratio sequential / batch: {med['sequential'] / med['batch']:.1f}x (goal >= 20x)")


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
