"""Whole reads into `bytes` (`read_file`, `read_range`, a reader's `read()` to the end, blocking and
awaited): exact results on both sides of the size from which the bytes are written straight into the
returned object, and what an interrupted, cancelled or failed read leaves behind: no object, no
memory still held once the read has ended, and a client that reads on."""

import asyncio
import os
import signal
import threading
import time
import tracemalloc

import pytest

from cluster import READ_BLOCK_PATH
from payloads import MIB, payload
from zembrix import AsyncZembrix, Zembrix
from zembrix.exceptions import RpcError

# Blocks of 1 MiB; a short last block.
LENGTH = 5 * MIB + 12345
# A file whose whole read is large enough to show in the traced memory.
BIG = 8 * MIB

# (offset, length) of read_range: below and above 1 MiB, across blocks, past the end, empty.
RANGES = [
    (0, LENGTH),
    (MIB - 4, 10),
    (MIB - 4, 2 * MIB),
    (LENGTH - 5, 100),
    (LENGTH - MIB - 3, 10 * MIB),
    (3, LENGTH),
    (LENGTH, 10),
    (LENGTH + 1, 10),
    (5, 0),
]


@pytest.fixture
def files(cluster):
    data = payload(LENGTH, seed=4)
    Zembrix(cluster.config()).write_file("/whole/f", data, block_size_bytes=MIB, recursive=True)
    cluster.control("add_file", path="/whole/big", length=BIG, block_size=4 * MIB, workers=["worker0"], seed=9)
    big = Zembrix(cluster.config()).read_file("/whole/big")
    assert len(big) == BIG
    return data, big


def test_whole_reads_are_exact(cluster, files):
    data, _ = files
    fs = Zembrix(cluster.config())
    assert fs.read_file("/whole/f") == data
    for offset, length in RANGES:
        assert fs.read_range("/whole/f", offset, length) == data[offset : offset + length], (offset, length)
    with fs.open_file("/whole/f") as r:
        assert r.read() == data
        assert r.read() == b""
    for taken in (0, 100, MIB + 1, LENGTH - 10):
        with fs.open_file("/whole/f") as r:
            assert r.read(taken) == data[:taken]
            assert r.read() == data[taken:], taken
            assert r.tell() == LENGTH

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        assert await afs.read_file("/whole/f") == data
        got = await asyncio.gather(*(afs.read_range("/whole/f", o, n) for o, n in RANGES))
        assert got == [data[o : o + n] for o, n in RANGES]
        r = await afs.open_file("/whole/f")
        assert await r.read(100) == data[:100]
        assert await r.read() == data[100:]
        await r.close()
        await afs.close()

    asyncio.run(main())
    fs.close()


def acknowledged(cluster, chunks):
    """Whether the latest ReadBlock call of worker0 has acknowledged at least `chunks` chunks."""
    calls = cluster.control("calls", server="worker0", path=READ_BLOCK_PATH)["calls"]
    return bool(calls) and len(calls[-1]["requests"]) > chunks


def wait_until(condition, limit=30.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


def traced():
    return tracemalloc.get_traced_memory()[0]


@pytest.fixture
def tracing():
    tracemalloc.start()
    yield
    tracemalloc.stop()


def stall_big_read(cluster):
    """The next ReadBlock of worker0 sends 2 MiB of the big file's first block, then nothing."""
    cluster.control("clear_calls", server="worker0")
    cluster.control("read_fault", server="worker0", kind="stall_after", after=2 * MIB)


def test_ctrl_c_during_read_file_frees_its_bytes_and_the_client_reads_on(cluster, files, tracing):
    _, big = files
    fs = Zembrix(cluster.config())
    stall_big_read(cluster)
    base = traced()

    def interrupt():
        wait_until(lambda: acknowledged(cluster, 2))
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        fs.read_file("/whole/big")
    t.join()
    # The half-filled object lived while the read could write into it; once the read has ended it is
    # let go under the interpreter lock.
    wait_until(lambda: traced() - base < MIB)
    assert fs.read_file("/whole/big") == big
    fs.close()


def test_a_cancelled_awaited_read_frees_its_bytes_and_loses_no_byte(cluster, files, tracing):
    _, big = files

    async def main():
        loop = asyncio.get_running_loop()
        afs = await AsyncZembrix.connect(cluster.config())

        async def cancelled_when(read, reached):
            task = asyncio.ensure_future(read)
            await loop.run_in_executor(None, wait_until, reached)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        async def released(base):
            deadline = time.monotonic() + 30
            while traced() - base >= MIB:
                assert time.monotonic() < deadline, "the cancelled read's bytes were never let go"
                await asyncio.sleep(0.01)

        base = traced()
        stall_big_read(cluster)
        await cancelled_when(afs.read_file("/whole/big"), lambda: acknowledged(cluster, 2))
        await released(base)
        assert await afs.read_file("/whole/big") == big

        r = await afs.open_file("/whole/big")
        assert await r.read(100) == big[:100]
        # The reader's stream keeps its block call across a cancelled read, so the second block's
        # call is held back for a while instead of stalled for good.
        cluster.control("clear_calls", server="worker0")
        cluster.control("delay", server="worker0", path=READ_BLOCK_PATH, ms=2000)
        started = lambda: cluster.control(
            "wait_calls", server="worker0", path=READ_BLOCK_PATH, count=1, started=True, timeout_ms=100
        )["reached"]
        await cancelled_when(r.read(), started)
        # What the cancelled read had taken is parked again: the next read starts at the same byte.
        assert await r.read() == big[100:]
        await r.close()
        await afs.close()

    asyncio.run(main())


def test_a_failed_read_raises_and_returns_nothing(cluster, files, tracing):
    _, big = files
    fs = Zembrix(cluster.config())
    base = traced()
    for read in (lambda: fs.read_file("/whole/big"), lambda: fs.read_range("/whole/big", 1, BIG)):
        cluster.control("read_fault", server="worker0", kind="fail", after=2 * MIB, code=13, message="disk")
        with pytest.raises(RpcError, match="disk"):
            read()
        wait_until(lambda: traced() - base < MIB)
    assert fs.read_file("/whole/big") == big

    with fs.open_file("/whole/big") as r:
        assert r.read(100) == big[:100]
        cluster.control("read_fault", server="worker0", kind="fail", after=2 * MIB, code=13, message="disk")
        with pytest.raises(RpcError, match="disk"):
            r.read()
        assert r.tell() == 100
        assert r.read() == big[100:]
    fs.close()
