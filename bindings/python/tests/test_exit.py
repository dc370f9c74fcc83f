"""How a Python process ends while the module still has work in flight.

Each shape is a small program run as a subprocess, many copies at once: daemon threads caught
inside a blocking call when the main thread returns, and asyncio programs that end with reads
pending, cancelled, never awaited, or interrupted by Ctrl-C. Whatever was in flight, the process
must end with status 0 and no fatal-error report."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from payloads import MIB
from zembrix import Zembrix

# Copies of each program, run side by side in waves. The asyncio programs hit the exit in a
# narrower window than the blocked threads, so they run more often.
RUNS = 10
ASYNC_RUNS = 24
WAVE = 12
# How long one copy may take before it counts as hung.
RUN_TIMEOUT_S = 90

# Started by every program: the module, a client of the cluster, and `ready()` that tells the
# test the work is in flight. Positional arguments: master address, worker address, block id.
# The module comes first, so that its exit hook is the last exit function to run: the
# interpreter then begins to finalise right after it, without running Python code in between.
PRELUDE = """
from zembrix import AsyncZembrix, Config, WorkerClient, Zembrix
import asyncio, os, sys, threading

MASTER, WORKER, BLOCK = sys.argv[1], sys.argv[2], int(sys.argv[3])
CONFIG = Config(MASTER)


def ready():
    print("ready", flush=True)
"""

# Three daemon threads loop on one blocking call; the main thread returns once every thread has
# finished a call, so that calls are running (and ending) while the interpreter shuts down.
DAEMON_TEMPLATE = """
fs = Zembrix(CONFIG)
rounds = [0, 0, 0]
all_started = threading.Event()


def loop(i):
    call = make_call(i)
    while True:
        try:
            call()
        except Exception as e:
            print("call failed:", repr(e), file=sys.stderr, flush=True)
            os._exit(3)
        rounds[i] += 1
        if min(rounds) >= 2:
            all_started.set()


{setup}

for i in range(3):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
if not all_started.wait(60):
    os._exit(4)
ready()
"""

DAEMON_SHAPES = {
    "read_file": """
def make_call(i):
    return lambda: fs.read_file("/exit/small")
""",
    # Small writes end often; one MiB of `bytes` (the last thread's) is referenced, not copied, and
    # the runtime lets go of it from its own threads.
    "write_file": """
def make_call(i):
    data = bytes(MIB if i == 2 else 4096)
    n = iter(range(10**9))
    return lambda: fs.write_file(f"/exit-w-{os.getpid()}-{i}-{next(n)}", data)
""",
    "FileWriter.write": """
def make_call(i):
    writer = fs.create_file(f"/exit-fw-{os.getpid()}-{i}")
    data = bytes(64 * 1024)
    return lambda: writer.write(data)
""",
    # Reads of five MiB land in `bytes` objects copied without the interpreter lock.
    "FileReader.read": """
def make_call(i):
    reader = fs.open_file("/exit/large")

    def call():
        if not reader.read(5 * MIB):
            reader.seek(0)

    return call
""",
    "WorkerClient read": """
def make_call(i):
    client = WorkerClient.connect(WORKER, CONFIG)
    return lambda: client.read_block_positioned(BLOCK, 0, 64 * 1024)
""",
}

ASYNC_SHAPES = {
    # The program returns from `asyncio.run` with most reads still running; asyncio cancels them.
    "pending": """
async def main():
    afs = await AsyncZembrix.connect(CONFIG)
    reads = [asyncio.ensure_future(afs.read_file("/exit/small")) for _ in range(3000)]
    await asyncio.wait(reads, return_when=asyncio.FIRST_COMPLETED)
    ready()

asyncio.run(main())
""",
    # Reads are cancelled by their time limit, most while running; the program returns while the
    # cancellations are still reaching the runtime.
    "cancelled": """
async def main():
    afs = await AsyncZembrix.connect(CONFIG)
    await afs.read_file("/exit/small")
    ready()

    async def limited():
        try:
            await asyncio.wait_for(afs.read_file("/exit/small"), 0.001)
        except asyncio.TimeoutError:
            pass

    reads = [asyncio.ensure_future(limited()) for _ in range(3000)]
    await asyncio.wait(reads, return_when=asyncio.FIRST_COMPLETED)

asyncio.run(main())
""",
    # Thousands of reads are started and never awaited; the loop is left open.
    "never awaited": """
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)


async def start():
    afs = await AsyncZembrix.connect(CONFIG)
    await afs.read_file("/exit/small")
    return [afs.read_file("/exit/small") for _ in range(3000)]

reads = loop.run_until_complete(start())
ready()
""",
}

# Reads go on until Ctrl-C; the program ends quietly on KeyboardInterrupt.
CTRL_C_PROGRAM = """
async def main():
    afs = await AsyncZembrix.connect(CONFIG)
    told = False
    while True:
        await asyncio.gather(*(afs.read_file("/exit/small") for _ in range(500)))
        if not told:
            ready()
            told = True

try:
    asyncio.run(main())
except KeyboardInterrupt:
    pass
"""


@pytest.fixture
def exit_cluster(cluster_factory):
    """A cluster whose Workers discard written blocks, with the files the programs read."""
    c = cluster_factory(discard_writes=True)
    c.control("add_file", path="/exit/small", length=4096, block_size=4096, workers=["worker0"])
    c.control("add_file", path="/exit/large", length=12 * MIB, block_size=4 * MIB, workers=["worker1"])
    c.control("add_file", path="/exit/block", length=64 * 1024, block_size=64 * 1024, workers=["worker0"])
    return c


def program_args(cluster):
    fs = Zembrix(cluster.config())
    try:
        block = fs.get_status("/exit/block").block_ids[0]
    finally:
        fs.close()
    return [cluster.master_addr, cluster.workers[0], str(block)]


def run_copies(code, cluster, runs, interrupt=False):
    """Runs `runs` copies of `code` after the prelude, WAVE at a time; returns their outcomes."""
    source = PRELUDE + "\nMIB = 1 << 20\n" + textwrap.dedent(code)
    args = program_args(cluster)
    results = []
    while len(results) < runs:
        procs = [
            subprocess.Popen(
                [sys.executable, "-c", source, *args],
                env=dict(os.environ),
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for _ in range(min(WAVE, runs - len(results)))
        ]
        results += outcomes(procs, interrupt)
    return results


def outcomes(procs, interrupt=False):
    """Waits for every copy (sending Ctrl-C to each once it reports ready when `interrupt`) and
    returns (status, stdout, stderr) per copy; a copy that hangs is killed."""
    told = [""] * len(procs)
    if interrupt:
        for i, p in enumerate(procs):
            told[i] = p.stdout.readline()
            if told[i].strip() == "ready":
                p.send_signal(signal.SIGINT)
    results = []
    for i, p in enumerate(procs):
        try:
            out, err = p.communicate(timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            err += "\n(hung: killed)"
        results.append((p.returncode, told[i] + out, err))
    return results


def assert_all_clean(shape, results):
    failed = [(status, err) for status, out, err in results if status != 0 or "ready" not in out]
    detail = "\n".join(f"status {status}: {err.strip()[-800:]}" for status, err in failed[:3])
    assert not failed, f"{shape}: {len(failed)} of {len(results)} runs did not end cleanly\n{detail}"


@pytest.mark.parametrize("shape", sorted(DAEMON_SHAPES))
def test_daemon_threads_inside_a_blocking_call_at_exit(exit_cluster, shape):
    code = textwrap.dedent(DAEMON_TEMPLATE).replace("{setup}", textwrap.dedent(DAEMON_SHAPES[shape]))
    assert_all_clean(shape, run_copies(code, exit_cluster, RUNS))


@pytest.mark.parametrize("shape", sorted(ASYNC_SHAPES))
def test_asyncio_program_ends_with_reads_in_flight(exit_cluster, shape):
    assert_all_clean(shape, run_copies(ASYNC_SHAPES[shape], exit_cluster, ASYNC_RUNS))


def test_asyncio_program_interrupted_by_ctrl_c(exit_cluster):
    assert_all_clean("Ctrl-C", run_copies(CTRL_C_PROGRAM, exit_cluster, ASYNC_RUNS, interrupt=True))
