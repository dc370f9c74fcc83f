"""Driver of bench/arena_memory.sh: the resident memory of the Python client over a long loop of
one read operation, with glibc's default arena limit and with MALLOC_ARENA_MAX=2, side by side in
one run.

Workloads, each in a loop against a 1 MiB file (one block) of one shared test cluster:

  - read_file: `Zembrix.read_file` of the file;
  - reader: `Zembrix.open_file`, `FileReader.read()` to the end, close;
  - gather: 32 `AsyncZembrix.read_file` calls of the file gathered on one event loop per round.

glibc reads MALLOC_ARENA_MAX once, when the process starts, so every workload runs in a child
process of its own (this script with --child), once without the variable and once with
MALLOC_ARENA_MAX=2, interleaved: per workload the two settings one after the other, the one that
goes first alternating from workload to workload, so that drifts of the machine touch both alike.
The children run one at a time against the same cluster, whose servers run out of process (the
test cluster program), so the figures are the client's alone.

Each child samples, before its first call, after its warm-up calls and at evenly spaced points up
to its last call:

  - VmRSS of /proc/self/status: the resident memory;
  - mallinfo2's uordblks: the bytes of glibc's heap in use (allocated and not freed) in all
    arenas, and its hblkhd: the bytes of chunks glibc mmapped on their own (freed ones return to
    the system at once, so they are in use too).

A resident size that grows while the memory in use stays flat is freed memory the allocator keeps
in its arenas. The growth per 100,000 calls is the slope of the resident size between the first
sample after the warm-up and the last one. A child also counts glibc's arenas at its end
(malloc_info), which shows whether the setting took effect. Nothing here changes the allocator's
settings beyond the variable in the child's environment; the library leaves them alone.
"""

import argparse
import asyncio
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
PATH = "/bench/arena"
FILE_LENGTH = MiB
GATHERED = 32  # AsyncZembrix.read_file calls per round of the gather workload
SETTINGS = {"default": None, "arena_max=2": "2"}
WORKLOADS = {
    "read_file": "Zembrix.read_file (1 MiB)",
    "reader": "open_file + FileReader.read() + close",
    "gather": f"{GATHERED} x AsyncZembrix.read_file gathered",
}


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2
libc.fopen.restype = ctypes.c_void_p
libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.fclose.argtypes = [ctypes.c_void_p]
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def arena_count():
    """The number of glibc's malloc arenas of this process (the heaps malloc_info lists)."""
    with tempfile.NamedTemporaryFile(suffix=".xml") as out:
        stream = libc.fopen(out.name.encode(), b"w")
        if not stream:
            raise RuntimeError("fopen of malloc_info's output failed")
        try:
            if libc.malloc_info(0, stream) != 0:
                raise RuntimeError("malloc_info failed")
        finally:
            libc.fclose(stream)
        return len(re.findall(r'<heap nr="\d+"', open(out.name).read()))


def sample(calls, start):
    info = libc.mallinfo2()
    return {"calls": calls, "seconds": time.monotonic() - start, "rss_kib": rss_kib(),
            "in_use": info.uordblks, "mmapped": info.hblkhd}


def sample_points(calls, warm_up, checkpoints, per_step):
    """The steps (of `per_step` calls each) after which a child samples: 0, the end of the warm-up,
    then `checkpoints` evenly spaced points up to the last step."""
    steps = calls // per_step
    warm = min(max(warm_up // per_step, 1), steps - checkpoints)
    return [0, warm] + [warm + (steps - warm) * i // checkpoints for i in range(1, checkpoints + 1)]


def checked(data):
    if len(data) != FILE_LENGTH:
        raise RuntimeError(f"read {len(data)} bytes of a {FILE_LENGTH}-byte file")


def run_sync(zembrix, args, step):
    fs = zembrix.Zembrix(zembrix.Config(args.master))
    start = time.monotonic()
    samples = [sample(0, start)]
    points = sample_points(args.calls, args.warm_up, args.checkpoints, 1)
    done = 0
    for target in points[1:]:
        while done < target:
            step(fs)
            done += 1
        samples.append(sample(done, start))
    fs.close()
    return samples


async def run_gather(zembrix, args):
    fs = await zembrix.AsyncZembrix.connect(zembrix.Config(args.master))
    start = time.monotonic()
    samples = [sample(0, start)]
    points = sample_points(args.calls, args.warm_up, args.checkpoints, GATHERED)
    done = 0
    for target in points[1:]:
        while done < target:
            for data in await asyncio.gather(*(fs.read_file(PATH) for _ in range(GATHERED))):
                checked(data)
            done += 1
        samples.append(sample(done * GATHERED, start))
    await fs.close()
    return samples


def read_whole(fs):
    checked(fs.read_file(PATH))


def read_with_reader(fs):
    reader = fs.open_file(PATH)
    try:
        checked(reader.read())
    finally:
        reader.close()


def child(args):
    import zembrix

    if args.child == "gather":
        samples = asyncio.run(run_gather(zembrix, args))
    else:
        samples = run_sync(zembrix, args, read_whole if args.child == "read_file" else read_with_reader)
    print(json.dumps({"samples": samples, "arenas": arena_count()}))


def run_child(args, master, workload, setting):
    env = dict(os.environ)
    env.pop("MALLOC_ARENA_MAX", None)
    if SETTINGS[setting] is not None:
        env["MALLOC_ARENA_MAX"] = SETTINGS[setting]
    command = [sys.executable, __file__, "--child", workload, "--master", master, "--calls", str(args.calls),
               "--warm-up", str(args.warm_up), "--checkpoints", str(args.checkpoints)]
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True, timeout=args.child_timeout)
    if done.returncode != 0:
        raise RuntimeError(f"the {workload} child ({setting}) ended with status {done.returncode}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def mib(kib_or_bytes, unit=1024):
    return kib_or_bytes * unit / MiB


def slope_per_100k(samples):
    first, last = samples[1], samples[-1]
    return mib(last["rss_kib"] - first["rss_kib"]) / (last["calls"] - first["calls"]) * 100_000


def describe(workload, setting, result):
    samples = result["samples"]
    calls = " ".join(f"{s['calls']:>7,}" for s in samples)
    rss = " ".join(f"{mib(s['rss_kib']):7.1f}" for s in samples)
    in_use = " ".join(f"{mib(s['in_use'], 1):7.1f}" for s in samples)
    mmapped = " ".join(f"{mib(s['mmapped'], 1):7.1f}" for s in samples)
    return (f"{workload} with {setting}: {result['arenas']} arenas, {samples[-1]['seconds']:.0f} s\n"
            f"    calls            {calls}\n"
            f"    VmRSS MiB        {rss}\n"
            f"    heap in use MiB  {in_use}\n"
            f"    mmapped MiB      {mmapped}")


def driver(args):
    from cluster import Cluster

    if args.calls < GATHERED * (args.checkpoints + 2):
        raise SystemExit(f"--calls must be at least {GATHERED * (args.checkpoints + 2)}")
    began = time.monotonic()
    cores = os.cpu_count()
    print(f"resident memory of the client over {args.calls:,} calls per workload and setting "
          f"(warm-up {args.warm_up:,} calls), a child process per run, one test cluster out of process")
    print(f"processors: {cores}; glibc's default arena limit: 8 x processors = {8 * cores} "
          f"(64-bit); the other setting: MALLOC_ARENA_MAX=2")
    if "GLIBC_TUNABLES" in os.environ:
        print(f"note: GLIBC_TUNABLES={os.environ['GLIBC_TUNABLES']} is set for both settings")
    print()
    results = {}
    with Cluster(masters=1, workers=1) as cluster:
        cluster.control("add_file", path=PATH, length=FILE_LENGTH, block_size=64 * MiB, workers=["worker0"])
        for i, workload in enumerate(WORKLOADS):
            order = list(SETTINGS) if i % 2 == 0 else list(reversed(SETTINGS))
            for setting in order:
                result = run_child(args, cluster.master_addr, workload, setting)
                results[workload, setting] = result
                print(describe(workload, setting, result), flush=True)
        status = cluster.stop()
    if status != 0:
        raise RuntimeError(f"the test cluster ended with status {status}")

    print()
    print("per workload, default arena limit | MALLOC_ARENA_MAX=2 (MiB; growth = VmRSS slope from the first "
          "sample after the warm-up to the last)")
    print(f"  {'workload':40s} {'growth/100k calls':>19s}   {'final VmRSS':>15s}   "
          f"{'heap in use after warm-up -> end':>31s}")
    for workload, label in WORKLOADS.items():
        growth, final, heap = [], [], []
        for setting in SETTINGS:
            samples = results[workload, setting]["samples"]
            growth.append(f"{slope_per_100k(samples):+7.1f}")
            final.append(f"{mib(samples[-1]['rss_kib']):6.1f}")
            heap.append(f"{mib(samples[1]['in_use'], 1):5.1f} -> {mib(samples[-1]['in_use'], 1):5.1f}")
        print(f"  {label:40s} {' | '.join(growth):>19s}   {' | '.join(final):>15s}   {' | '.join(heap):>31s}")
    print(f"\ntook {time.monotonic() - began:.0f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20_000, help="calls per workload and setting")
    parser.add_argument("--warm-up", type=int, default=2_000, help="calls before the first growth sample")
    parser.add_argument("--checkpoints", type=int, default=4, help="samples after the warm-up's")
    parser.add_argument("--child-timeout", type=float, default=1800, help="seconds a child run may take")
    parser.add_argument("--child", choices=list(WORKLOADS), help=argparse.SUPPRESS)
    parser.add_argument("--master", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
    else:
        driver(args)


if __name__ == "__main__":
    main()
