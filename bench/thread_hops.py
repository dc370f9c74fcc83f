"""Driver of bench/thread_hops.sh.

`run MODE CALLS TIDS`: one test cluster, one client with the metadata cache disabled, and CALLS
metadata calls of one kind after a warm-up: `blocking` (sequential `Zembrix.get_status`), `batch`
(`Zembrix.batch_get_status` of 1,000 paths at a time) or `awaited` (1,000 `AsyncZembrix.get_status`
gathered at a time). Before it ends it writes the name of each of its threads to TIDS (threads
that ended before are named by the trace).

`count TRACE TIDS` reads what `strace -f -e trace=futex,clone,clone3,execve,prctl` wrote of such a run
and prints, per thread family of the client (not of the cluster it started), how many futex wakes
woke another thread: each one is a thread hop."""

import asyncio
import collections
import json
import os
import re
import sys

FILES = 1000


def run(mode, calls, tids_out):
    import zembrix
    from cluster import Cluster

    with Cluster(masters=1, workers=1) as cluster:
        paths = [f"/hops/{i}" for i in range(FILES)]
        for path in paths:
            cluster.control("add_file", path=path, length=0, block_size=4)
        config = zembrix.Config(cluster.master, properties={"zembrix.user.metadata.cache.enabled": "false"})
        rounds = calls // FILES
        if mode == "awaited":

            async def main():
                fs = await zembrix.AsyncZembrix.connect(config)
                for _ in range(1 + rounds):  # the first round warms up
                    await asyncio.gather(*(fs.get_status(p) for p in paths))
                await fs.close()

            asyncio.run(main())
        else:
            with zembrix.Zembrix(config) as fs:
                for _ in range(1 + rounds):
                    if mode == "batch":
                        fs.batch_get_status(paths)
                    else:
                        for p in paths:
                            fs.get_status(p)
        names = {}
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    names[int(tid)] = f.read().strip()
            except OSError:
                pass
        names["main"] = os.getpid()
        with open(tids_out, "w") as f:
            json.dump({str(k): v for k, v in names.items()}, f)


def family(tid, names):
    if tid == names.get("main"):
        return "calling thread (Python)"
    name = names.get(str(tid), "")
    grpc_threads = ("nexting_thread", "default-executo", "event_engine", "timer_manager", "resolver-execut")
    if name in grpc_threads or name.startswith("grpc"):
        return "gRPC threads"
    if name == "python3" or name == "":
        return "runtime threads"
    return name


def count(trace, tids_in):
    with open(tids_in) as f:
        names = json.load(f)
    names["main"] = int(names["main"])
    parent, cluster, pending = {}, set(), {}
    wakes = collections.Counter()
    for line in open(trace):
        m = re.match(r"(\d+)\s+(.*)", line)
        if not m:
            continue
        tid, rest = int(m.group(1)), m.group(2)
        if rest.startswith("<... "):
            start = pending.pop(tid, None)
            if start is None:
                continue
            rest = start + rest
        elif rest.endswith("<unfinished ...>"):
            pending[tid] = rest[: -len("<unfinished ...>")]
            continue
        cloned = re.match(r"(clone3?|vfork)\(.*\)\s*= (\d+)", rest)
        if cloned:
            parent[int(cloned.group(2))] = tid
        named = re.match(r'prctl\(PR_SET_NAME, "([^"]*)"', rest)
        if named:
            names[str(tid)] = named.group(1)
        if rest.startswith("execve(") and "zembrix-test-cluster" in rest:
            cluster.add(tid)
        if "FUTEX_WAKE" in rest:
            woke = re.search(r"= (\d+)\s*$", rest)
            if woke and int(woke.group(1)) > 0:
                wakes[tid] += 1

    def in_cluster(t):
        while t is not None:
            if t in cluster:
                return True
            t = parent.get(t)
        return False

    by_family = collections.Counter()
    for tid, n in wakes.items():
        if not in_cluster(tid):
            by_family[family(tid, names)] += n
    print(json.dumps(by_family))


if __name__ == "__main__":
    if sys.argv[1] == "run":
        run(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        count(sys.argv[2], sys.argv[3])
