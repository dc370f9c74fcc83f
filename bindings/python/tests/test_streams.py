"""`FileReader` and `AsyncFileReader` against the test cluster program: whole and piecewise reads of
files around the read-ahead and block sizes, the read-ahead seen at the Worker, seek and tell on the
three origins, positioned reads, the refusals and their texts, and that no byte is lost or repeated
when a call is refused, fails or is cancelled."""

import _thread
import asyncio
import threading
import time

import pytest

from cluster import READ_BLOCK_PATH, Cluster
from held_loop import HeldLoop, run_held
from late_signal import first_call_waits, interrupt_as_it_finishes
from payloads import MIB, payload
from zembrix import AsyncFileReader, AsyncZembrix, FileReader, Zembrix
from zembrix.exceptions import IsADirectory, NotFound

IN_LOOP = (
    "sync streaming methods cannot be invoked from inside an asyncio event loop; use the async streaming "
    "classes and `await` instead"
)
SEEK_SET_NEGATIVE = "negative seek offset is invalid for whence=0 (SEEK_SET)"


@pytest.fixture(scope="module")
def shared():
    """One cluster with files of the sizes that matter, and one blocking client."""
    cluster = Cluster()
    fs = Zembrix(cluster.config())
    files = {}
    for size in (0, 100, 3 * MIB, 5 * MIB):
        path = f"/streams/f{size}"
        files[size] = (path, payload(size, seed=size))
        fs.write_file(path, files[size][1], block_size_bytes=MIB, recursive=True)
    yield cluster, fs, files
    fs.close()
    assert cluster.stop() == 0


def read_block_calls(cluster, worker=None):
    servers = [worker] if worker else [f"worker{i}" for i in range(len(cluster.workers))]
    return sum(len(cluster.control("calls", server=s, path=READ_BLOCK_PATH)["calls"]) for s in servers)


def run(coro):
    return asyncio.run(coro)


# ---- Whole and piecewise reads ------------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 100, 3 * MIB, 5 * MIB])
@pytest.mark.parametrize("piece", [-1, 1, 4096, MIB - 1, MIB + 7, 2 * MIB])
def test_pieces_join_to_the_file(shared, size, piece):
    _, fs, files = shared
    path, data = files[size]
    with fs.open_file(path) as r:
        assert len(r) == size and repr(r) == f"FileReader(length={size})"
        got, step = [], 0
        while True:
            chunk = r.read(piece)
            if piece >= 0:
                assert len(chunk) <= piece
            if not chunk:
                break
            got.append(chunk)
            step += 1
            if piece == 1 and step == 300:  # a byte at a time is slow: the rest at once
                got.append(r.read())
        assert b"".join(got) == data
        assert r.tell() == size
        assert r.read() == b"" and r.read(10) == b""


@pytest.mark.parametrize("size", [0, 100, 5 * MIB])
def test_async_reader_reads_the_file_in_pieces_and_whole(shared, size):
    cluster, _, files = shared
    path, data = files[size]

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        async with await afs.open_file(path) as r:
            assert isinstance(r, AsyncFileReader) and len(r) == size
            assert repr(r) == f"AsyncFileReader(length={size})"
            head = await r.read(10)
            rest = await r.read()
            assert head + rest == data
            assert await r.read() == b""
        await afs.close()

    run(main())


def test_small_reads_are_served_from_the_read_ahead(shared):
    cluster, fs, files = shared
    path, data = files[5 * MIB]
    with fs.open_file(path) as r:
        before = read_block_calls(cluster)
        assert r.read(10) == data[:10]
        assert read_block_calls(cluster) == before + 1  # the first block, fetched whole
        pieces = [r.read(100) for _ in range(1000)]
        assert b"".join(pieces) == data[10 : 10 + 100_000]
        assert r.tell() == 100_010
        assert read_block_calls(cluster) == before + 1
        # What is parked comes first; a read past it fetches the next block.
        assert r.read(MIB) == data[100_010:MIB]
        assert r.read(5) == data[MIB : MIB + 5]
        assert read_block_calls(cluster) == before + 2


def test_read_zero_fills_the_read_ahead_without_moving(shared):
    _, fs, files = shared
    path, data = files[3 * MIB]
    with fs.open_file(path) as r:
        assert r.read(0) == b"" and r.tell() == 0
        assert r.read(3) == data[:3]
        assert r.read(-1) == data[3:]
    with fs.open_file(path) as r:
        r.seek(-4, 2)
        assert r.read(1) == data[-4:-3]
        assert r.read(5) == data[-3:]  # the 3 parked bytes
        r.seek(-10, 2)
        assert r.read(1 << 62) == data[-10:]  # sized by what the file still has


# ---- Seek, tell, read_at ------------------------------------------------------------------------


def test_seek_and_tell_on_the_three_origins(shared):
    _, fs, files = shared
    path, data = files[3 * MIB]
    n = len(data)
    with fs.open_file(path) as r:
        assert r.read(10) == data[:10]
        cases = [
            ((10, 1), 20),  # relative to the logical position, not to what was fetched ahead
            ((-5, 1), 15),
            ((-100, 1), 0),  # clamped at the start
            ((0, 2), n),
            ((-10, 2), n - 10),
            ((10, 2), n),  # clamped at the end
            ((MIB + 3,), MIB + 3),
            ((n + 5, 0), n),
            ((0,), 0),
        ]
        for args, expected in cases:
            assert r.seek(*args) == expected, args
            assert r.tell() == expected
            assert r.read(7) == data[expected : expected + 7]
            r.seek(expected)


def test_seek_refusals_leave_the_position(shared):
    _, fs, files = shared
    path, data = files[100]
    with fs.open_file(path) as r:
        assert r.read(3) == data[:3]
        for whence in (3, -1):
            with pytest.raises(ValueError, match=rf"^invalid whence value: {whence} \(expected 0, 1, or 2\)$"):
                r.seek(0, whence)
        with pytest.raises(ValueError, match=r"^negative seek offset is invalid for whence=0 \(SEEK_SET\)$"):
            r.seek(-1)
        # Refused before anything moved: the parked bytes are still there.
        assert r.tell() == 3
        assert r.read(4) == data[3:7]


def test_read_at_leaves_position_and_read_ahead(shared):
    cluster, fs, files = shared
    path, data = files[5 * MIB]
    with fs.open_file(path) as r:
        assert r.read(10) == data[:10]
        assert r.read_at(0, 32) == data[:32]
        assert r.read_at(MIB - 3, 10) == data[MIB - 3 : MIB + 7]
        assert r.read_at(len(data) - 4, 1 << 62) == data[-4:]
        assert r.read_at(len(data), 10) == b""
        assert r.read_at(5, 0) == b""
        assert r.tell() == 10
        assert r.read(5) == data[10:15]
        with pytest.raises(ValueError, match="^offset must be non-negative$"):
            r.read_at(-1, 10)
        with pytest.raises(OverflowError):
            r.read_at(0, -1)
        with pytest.raises(TypeError):
            r.read_at("0", 1)


# ---- Life cycle and refusals --------------------------------------------------------------------


def test_closed_reader(shared):
    _, fs, files = shared
    path, data = files[100]
    r = fs.open_file(path)
    r.read(1)
    assert r.close() is None
    for call in (lambda: r.read(1), r.read, r.tell, lambda: r.seek(0), lambda: r.read_at(0, 1)):
        with pytest.raises(RuntimeError, match="^FileReader is closed$"):
            call()
    assert r.close() is None
    assert len(r) == 100 and repr(r) == "FileReader(length=100)"


def test_with_block_closes_and_lets_the_exception_through(shared):
    _, fs, files = shared
    with pytest.raises(KeyError):
        with fs.open_file(files[100][0]) as r:
            raise KeyError()
    with pytest.raises(RuntimeError, match="closed"):
        r.tell()
    with pytest.raises(TypeError):
        r.__exit__(5, None, None)


def test_readers_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        FileReader()
    with pytest.raises(TypeError):
        AsyncFileReader()


def test_open_failures(cluster):
    fs = Zembrix(cluster.config())
    cluster.control("add_directory", path="/d")
    with pytest.raises(NotFound):
        fs.open_file("/missing")
    with pytest.raises(IsADirectory):
        fs.open_file("/d")
    fs.close()


def test_reader_outlives_its_client(cluster):
    fs = Zembrix(cluster.config())
    fs.write_file("/kept", b"abcdef")
    r = fs.open_file("/kept")
    fs.close()
    assert r.read() == b"abcdef"
    r.close()


def test_inside_an_event_loop_only_parked_reads_work(shared):
    _, fs, files = shared
    path, data = files[100]
    r = fs.open_file(path)
    assert r.read(10) == data[:10]  # parks the other 90

    async def inside():
        assert r.read(4) == data[10:14]
        for call in (lambda: r.seek(0), lambda: r.read_at(0, 1), r.close, r.read):
            with pytest.raises(RuntimeError, match=f"^{IN_LOOP}$".replace("(", r"\(").replace(")", r"\)")):
                call()
        assert r.read(1000) == data[14:]  # the refused read() took nothing
        with pytest.raises(RuntimeError, match="asyncio event loop"):
            r.read(1)

    run(inside())
    assert r.tell() == 100
    r.close()


def test_tell_is_refused_while_a_read_waits(cluster):
    fs = Zembrix(cluster.config())
    cluster.control("add_file", path="/slow", length=100, block_size=100, workers=["worker0"])
    r = fs.open_file("/slow")
    cluster.control("delay", server="worker0", path=READ_BLOCK_PATH, ms=3000)
    out = []
    t = threading.Thread(target=lambda: out.append(r.read(10)))
    t.start()
    assert cluster.control("wait_calls", server="worker0", path=READ_BLOCK_PATH, count=1, started=True)["reached"]
    # This thread runs while the read waits in the Worker, and tell does not wait behind it.
    with pytest.raises(RuntimeError, match=r"^tell\(\) while another op is in flight$"):
        r.tell()
    t.join(timeout=30)
    assert len(out) == 1 and len(out[0]) == 10
    assert r.tell() == 10
    r.close()
    fs.close()


def test_async_tell_busy_and_closed(cluster):
    cluster.control("add_file", path="/slow", length=100, block_size=100, workers=["worker0"])

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        r = await afs.open_file("/slow")
        cluster.control("delay", server="worker0", path=READ_BLOCK_PATH, ms=3000)
        pending = r.read(10)  # runs before it is awaited
        reached = await asyncio.to_thread(
            cluster.control, "wait_calls", server="worker0", path=READ_BLOCK_PATH, count=1, started=True
        )
        assert reached["reached"]
        with pytest.raises(RuntimeError, match=r"^tell\(\) while another read/seek is in flight; await"):
            r.tell()
        assert len(await pending) == 10
        assert r.tell() == 10
        with pytest.raises(ValueError, match="SEEK_SET"):
            await r.seek(-1)
        assert r.tell() == 10
        await r.close()
        with pytest.raises(RuntimeError, match="^AsyncFileReader is closed$"):
            await r.read()
        with pytest.raises(RuntimeError, match="^AsyncFileReader is closed$"):
            r.tell()
        assert await r.close() is None
        assert len(r) == 100
        await afs.close()

    run(main())


def test_async_tell_answers_once_every_awaitable_is_done(shared):
    """A call stops counting as in flight in the step its future gets its outcome (or is cancelled),
    not a turn of the loop later: a coroutine that saw every future done, by polling `done()`, gets
    the position from tell, or the closed error of a closed reader, never the busy refusal."""
    cluster, _, files = shared
    path, data = files[5 * MIB]

    async def until_done(*futures):
        while not all(f.done() for f in futures):
            await asyncio.sleep(0)

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        r = await afs.open_file(path)
        calls = (  # (call, the position after it)
            (lambda: r.read(100), 100),
            (lambda: r.seek(10, 1), 110),
            (lambda: r.read_at(0, 5), 110),
            (lambda: r.seek(-1), 110),  # refused by the operation: ValueError
            (lambda: r.read(MIB), 110 + MIB),  # past the parked bytes: a fetch
        )
        for call, position in calls:
            future = call()
            await until_done(future)
            assert r.tell() == position, future
            future.exception()  # retrieved
        future = r.read(10)
        assert future.cancel()
        assert r.tell() == 110 + MIB  # cancelled, not awaited
        await r.close()
        futures = [r.read(), r.read(2), r.read_at(0, 1), r.seek(0)]
        await until_done(*futures)
        with pytest.raises(RuntimeError, match="^AsyncFileReader is closed$"):
            r.tell()
        for future in futures:
            with pytest.raises(RuntimeError, match="^AsyncFileReader is closed$"):
                await future
        await afs.close()

    run(main())


@pytest.mark.parametrize("moment", ["before its result came", "with its result queued"])
def test_a_read_whose_loop_closed_stops_counting_as_in_flight(cluster, moment):
    """A read whose event loop is closed before it delivers the result never gets it: the reader
    lets go of the call, as of a cancelled one, while its caller still holds the future. Used from
    another loop, the reader tells its position and reads the bytes that call had read."""
    cluster.control("add_file", path="/orphan", length=MIB, block_size=MIB, workers=["worker0"], seed=11)

    async def start(loop):
        afs = await AsyncZembrix.connect(cluster.config())
        data = await afs.read_file("/orphan")
        r = await afs.open_file("/orphan")
        loop.hold_results()
        future = r.read(10)
        assert loop.wait_for_held_result(60)
        return afs, r, future, data

    loop = HeldLoop()
    try:
        afs, r, future, data = loop.run_until_complete(start(loop))
        if moment == "before its result came":
            loop.close()
            loop.release_results()  # the closed loop refuses the result
        else:
            loop.release_results()
            assert loop.wait_for_result(60)  # queued on the stopped loop
            loop.close()
    finally:
        loop.release_results()
        loop.close()

    async def finish():
        deadline = time.monotonic() + 25
        while True:  # a refused result is dropped by the thread that brought it, soon after
            try:
                position = r.tell()
                break
            except RuntimeError as busy:
                assert "in flight" in str(busy)
                assert time.monotonic() < deadline, "tell() stayed busy"
                await asyncio.sleep(0.01)
        assert position == 0
        assert await r.read(10) == data[:10]
        assert r.tell() == 10
        await r.close()
        await afs.close()

    asyncio.run(finish())
    assert not future.done()


def test_a_cancelled_read_loses_no_byte(cluster):
    cluster.control("add_file", path="/cut", length=3 * MIB, block_size=MIB, workers=["worker0"], seed=7)

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        data = await afs.read_file("/cut")
        r = await afs.open_file("/cut")
        assert await r.read(100) == data[:100]
        cluster.control("delay", server="worker0", path=READ_BLOCK_PATH, ms=5000)
        with pytest.raises(asyncio.TimeoutError):
            # Takes the parked bytes, then waits for the second block.
            await asyncio.wait_for(r.read(), timeout=0.5)
        cluster.control("clear_scripts", server="worker0")
        assert await r.seek(0, 1) == 100
        assert await r.read() == data[100:]
        await r.close()
        await afs.close()

    run(main())


# When the cancellation lands, relative to the operation it cancels.
MOMENTS = ("before it runs", "after a turn of the loop", "after its result reached the loop")


def test_a_cancelled_seek_or_read_leaves_the_reader_where_it_was(shared):
    """Whenever the cancellation lands, a cancelled seek or read does not happen: tell, a relative
    seek and the next read all find the reader where it was. A call whose result the future got
    before the cancellation (possible only after a turn of the loop) did happen, and all agree on
    that instead."""
    cluster, _, files = shared
    path, data = files[5 * MIB]
    start = 1000

    async def main(loop):
        afs = await AsyncZembrix.connect(cluster.config())
        r = await afs.open_file(path)
        calls = {
            "seek": (lambda: r.seek(3 * MIB + 77), lambda _: 3 * MIB + 77),
            "relative seek": (lambda: r.seek(77, 1), lambda _: start + 77),
            "seek from the end": (lambda: r.seek(-5, 2), lambda _: len(data) - 5),
            "read": (lambda: r.read(5000), lambda got: start + len(got)),
            "read to the end": (lambda: r.read(), lambda got: start + len(got)),
        }
        for name, (call, moved_to) in calls.items():
            for moment in MOMENTS:
                assert await r.seek(start) == start
                future = call()
                if moment == MOMENTS[1]:
                    await asyncio.sleep(0)
                elif moment == MOMENTS[2]:
                    assert loop.wait_for_result(60)
                expected = start
                if future.cancel():
                    with pytest.raises(asyncio.CancelledError):
                        await future
                else:
                    expected = moved_to(future.result())
                where = f"{name}, cancelled {moment}"
                assert r.tell() == expected, where
                assert await r.read(5000) == data[expected : expected + 5000], where
                assert await r.seek(0, 1) == min(expected + 5000, len(data)), where
        await r.close()
        await afs.close()

    run_held(main)


def test_a_failed_read_continues_at_the_next_byte(cluster):
    cluster.control("add_file", path="/flaky", length=3 * MIB, block_size=MIB, workers=["worker0"], seed=3)
    fs = Zembrix(cluster.config())
    data = fs.read_file("/flaky")
    r = fs.open_file("/flaky")
    assert r.read(100) == data[:100]
    cluster.control("fail", server="worker0", path=READ_BLOCK_PATH, code=13, message="broken", times=10)
    with pytest.raises(Exception):
        r.read()
    assert r.tell() == 100
    cluster.control("clear_scripts", server="worker0")
    assert r.read() == data[100:]
    r.close()
    fs.close()


def interrupt_when_started(cluster, server, path):
    """Raises KeyboardInterrupt in the main thread (as Ctrl-C does) once `server` has started a
    call of `path`."""

    def wait_then_interrupt():
        assert cluster.control("wait_calls", server=server, path=path, count=1, started=True)["reached"]
        _thread.interrupt_main()

    t = threading.Thread(target=wait_then_interrupt)
    t.start()
    return t


def test_an_interrupted_blocking_read_loses_no_byte(cluster):
    cluster.control("add_file", path="/ctrl-c", length=3 * MIB, block_size=MIB, workers=["worker0"], seed=5)
    fs = Zembrix(cluster.config())
    data = fs.read_file("/ctrl-c")
    r = fs.open_file("/ctrl-c")
    assert r.read(100) == data[:100]
    cluster.control("clear_calls", server="worker0")
    cluster.control("delay", server="worker0", path=READ_BLOCK_PATH, ms=10_000)
    t = interrupt_when_started(cluster, "worker0", READ_BLOCK_PATH)
    with pytest.raises(KeyboardInterrupt):
        r.read()  # takes the parked bytes, then waits for the second block
    t.join()
    cluster.control("clear_scripts", server="worker0")
    assert r.tell() == 100
    assert r.read() == data[100:]
    r.close()
    fs.close()


@pytest.mark.parametrize("size", [1000, -1])
def test_a_blocking_read_interrupted_as_it_finishes_has_not_moved_the_reader(cluster, size):
    """A signal handler that raises after the read's operation finished, before the read returned:
    the read raises and has not happened. The reader is where it was and its bytes are still there,
    for tell, positioned reads, relative seeks and the next reads alike."""
    cluster.control("add_file", path="/late", length=100_000, block_size=100_000, workers=["worker0"], seed=11)
    fs = Zembrix(cluster.config())
    data = fs.read_file("/late")
    r = fs.open_file("/late")
    cluster.control("clear_calls", server="worker0")
    cluster.control("delay", server="worker0", path=READ_BLOCK_PATH, ms=3000)

    with pytest.raises(KeyboardInterrupt):
        with interrupt_as_it_finishes(*first_call_waits(cluster, "worker0", READ_BLOCK_PATH)) as errors:
            r.read(size)
    assert errors == []
    cluster.control("clear_scripts", server="worker0")
    assert r.tell() == 0
    assert r.read_at(5, 5) == data[5:10]
    assert r.seek(0, 1) == 0
    assert r.read(10) == data[:10]
    assert r.seek(-5, 1) == 5
    assert r.read() == data[5:]
    r.close()
    with pytest.raises(RuntimeError, match="^FileReader is closed$"):
        r.tell()
    fs.close()


def test_batch_open_file(shared):
    cluster, fs, files = shared
    paths = [files[size][0] for size in (100, 0, 3 * MIB)]
    readers = fs.batch_open_file(paths)
    assert [type(r) for r in readers] == [FileReader] * 3
    assert [r.read() for r in readers] == [files[size][1] for size in (100, 0, 3 * MIB)]
    with pytest.raises(NotFound):
        fs.batch_open_file([paths[0], "/streams/missing"])

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        opened = await afs.batch_open_file(paths[::-1])
        assert [type(r) for r in opened] == [AsyncFileReader] * 3
        assert [len(r) for r in opened] == [3 * MIB, 0, 100]
        assert await opened[2].read() == files[100][1]
        await afs.close()

    run(main())
