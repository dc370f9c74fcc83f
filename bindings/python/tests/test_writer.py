"""`FileWriter` and `AsyncFileWriter` against the test cluster program: files written in pieces
read back byte for byte, the forms `data` may take, the context-manager exits, close and cancel in
every order, and that a write that fails or is cut short never lets the file be completed."""

import array
import _thread
import asyncio
import re
import threading

import pytest

from cluster import WRITE_BLOCK_PATH, Cluster, master_path
from held_loop import HeldLoop, run_held
from late_signal import first_call_waits, interrupt_as_it_finishes
from payloads import MIB, payload
from zembrix import AsyncFileWriter, AsyncZembrix, FileWriter, WriteType, Zembrix
from zembrix.exceptions import AlreadyExists, FileIncomplete, ZembrixError

NOT_BYTES_LIKE = "`data` must be a bytes-like object (bytes, bytearray, memoryview)"
IN_LOOP = "sync streaming methods cannot be invoked from inside an asyncio event loop"
# What a writer says once a write was cut short: the caller may have been told that the write did
# not happen although its bytes reached the cluster, so the text names every way that happens.
ASYNC_CUT_SHORT = "^" + re.escape(
    "AsyncFileWriter cannot complete its file: an earlier write was cut short "
    "(interrupted, cancelled, or its result could not reach its event loop)"
) + "$"
SYNC_CUT_SHORT = "^" + re.escape("FileWriter cannot complete its file: an earlier write was cut short (interrupted)") + "$"


@pytest.fixture(scope="module")
def shared():
    cluster = Cluster()
    fs = Zembrix(cluster.config())
    yield cluster, fs
    fs.close()
    assert cluster.stop() == 0


def record(cluster, path):
    return cluster.control("file", path=path)["file"]


def uncommitted(cluster, path):
    """The file was never completed and no Worker keeps a block of it."""
    f = record(cluster, path)
    return f is None or (not f["completed"] and not f["holders"])


def test_pieces_read_back_in_order(shared):
    cluster, fs = shared
    data = payload(3 * MIB + 123, seed=1)
    w = fs.create_file("/w/pieces", block_size_bytes=MIB, recursive=True)
    assert isinstance(w, FileWriter)
    with pytest.raises(FileIncomplete, match="/w/pieces is incomplete"):
        fs.open_file("/w/pieces")
    sizes = [0, 1, 4095, MIB, MIB + 7, 100]
    at = 0
    for n in sizes:
        assert w.write(data[at : at + n]) == n
        at += n
    assert w.write(data[at:]) == len(data) - at
    assert w.close() is None
    assert w.close() is None  # the second close does nothing
    assert w.cancel() is None  # nor does a cancel after it: the file stays
    with pytest.raises(RuntimeError, match="^FileWriter is closed$"):
        w.write(b"")
    assert fs.read_file("/w/pieces") == data
    with fs.open_file("/w/pieces") as r:
        assert r.read() == data


@pytest.mark.parametrize(
    "data,expected",
    [
        (b"abc", b"abc"),
        (bytearray(b"abc"), b"abc"),
        (memoryview(b"xabcx")[1:4], b"abc"),
        ([97, 98, 99], b"abc"),
        ((97, 98, 99), b"abc"),
        (array.array("B", b"abc"), b"abc"),
        (array.array("H", [97, 98, 99]), b"abc"),  # items, not raw memory
        (b"", b""),
    ],
    ids=["bytes", "bytearray", "memoryview", "list", "tuple", "array-B", "array-H", "empty"],
)
def test_data_kinds(shared, data, expected):
    _, fs = shared
    path = f"/kinds/{type(data).__name__}-{len(expected)}-{getattr(data, 'typecode', '')}"
    with fs.create_file(path, recursive=True) as w:
        assert w.write(data) == len(expected)
    assert fs.read_file(path) == expected


@pytest.mark.parametrize("data", [[1, 256], [-1], 5, None, object(), [b"a"]])
def test_refused_data_changes_nothing(shared, data):
    _, fs = shared
    w = fs.create_file("/kinds/refused", recursive=True)
    with pytest.raises(TypeError, match=f"^{NOT_BYTES_LIKE}".replace("(", r"\(").replace(")", r"\)") + "$") as info:
        w.write(data)
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError, match="got str") as info:
        w.write("text")
    assert info.value.__notes__ == ["while processing 'data'"]
    assert w.write(b"ok") == 2  # a refusal does not poison the writer
    w.close()
    assert fs.read_file("/kinds/refused") == b"ok"
    fs.delete("/kinds/refused")


def test_exit_commits_or_cancels(shared):
    cluster, fs = shared
    with fs.create_file("/exit/ok", recursive=True) as w:
        w.write(b"kept")
    assert w.__exit__(None, None, None) is False
    assert fs.read_file("/exit/ok") == b"kept"

    with pytest.raises(KeyError):
        with fs.create_file("/exit/raised", recursive=True) as w:
            w.write(b"dropped")
            raise KeyError()
    assert uncommitted(cluster, "/exit/raised")

    w = fs.create_file("/exit/typed", recursive=True)
    with pytest.raises(TypeError):
        w.__exit__(5, None, None)
    assert w.write(b"still open") == 10  # the refused exit closed nothing
    w.cancel()
    assert w.close() is None  # after cancel: nothing committed
    assert uncommitted(cluster, "/exit/typed")


def test_an_abandoned_path_is_written_again_once_deleted(shared):
    """A cancelled write leaves its file's incomplete entry: creating the path again is refused
    until the path is deleted, and then succeeds."""
    cluster, fs = shared
    w = fs.create_file("/abandoned/f", recursive=True)
    w.write(b"first")
    w.cancel()
    left = record(cluster, "/abandoned/f")
    assert left is not None and not left["completed"] and not left["holders"]
    with pytest.raises(AlreadyExists):
        fs.create_file("/abandoned/f")
    with pytest.raises(AlreadyExists):
        fs.write_file("/abandoned/f", b"second")
    with pytest.raises(FileIncomplete):
        fs.open_file("/abandoned/f")
    fs.delete("/abandoned/f")
    fs.write_file("/abandoned/f", b"second")
    assert fs.read_file("/abandoned/f") == b"second"


def test_repr_escapes_the_path(shared):
    _, fs = shared
    w = fs.create_file('/repr/a"b\\c', recursive=True)
    assert repr(w) == 'FileWriter(path="/repr/a\\"b\\\\c")'
    w.cancel()
    assert repr(w) == 'FileWriter(path="/repr/a\\"b\\\\c")'


def test_a_failed_write_poisons_the_writer(cluster):
    fs = Zembrix(cluster.config())
    w = fs.create_file("/poisoned", write_type=WriteType.MustCache, block_size_bytes=MIB)
    w.write(payload(MIB // 2))
    for i in range(len(cluster.workers)):
        cluster.control("fail", server=f"worker{i}", path=WRITE_BLOCK_PATH, code=13, message="disk gone", times=10)
    with pytest.raises(ZembrixError) as failed:
        for _ in range(8):  # the failure shows once a block stream needs its Worker
            w.write(payload(MIB))
    text = str(failed.value)
    with pytest.raises(type(failed.value)) as again:
        w.write(b"more")
    assert str(again.value) == text
    with pytest.raises(type(failed.value)) as at_close:
        w.close()  # cancels instead of completing a file with a gap
    assert str(at_close.value) == text
    assert uncommitted(cluster, "/poisoned")
    assert w.close() is None
    fs.close()


def test_an_interrupted_write_leaves_no_file(cluster):
    """A write cut short (its awaitable cancelled while a block waits for its Worker) poisons the
    writer: close raises and cleans up instead of committing what reached the Workers."""
    cluster.control("worker_list", servers=["worker0"])
    cluster.control("delay", server="worker0", path=WRITE_BLOCK_PATH, ms=5000)

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        w = await afs.create_file("/cut", write_type=WriteType.MustCache, block_size_bytes=MIB)
        assert isinstance(w, AsyncFileWriter)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(w.write(payload(3 * MIB)), timeout=0.5)
        cluster.control("clear_scripts", server="worker0")
        with pytest.raises(RuntimeError, match=ASYNC_CUT_SHORT):
            await w.write(b"x")
        with pytest.raises(RuntimeError, match=ASYNC_CUT_SHORT):
            await w.close()
        assert await w.close() is None
        await afs.close()

    asyncio.run(main())
    assert uncommitted(cluster, "/cut")


@pytest.mark.parametrize("moment", ["before it runs", "after its result reached the loop"])
def test_a_cancelled_write_poisons_the_writer_even_once_its_bytes_went_out(shared, moment):
    """The caller of a cancelled write is told it did not happen, however far it got: writing the
    data again must not store it twice, so the writer refuses to go on and to complete the file."""
    cluster, _ = shared
    path = f"/cancelled-write/{moment.replace(' ', '-')}"

    async def main(loop):
        afs = await AsyncZembrix.connect(cluster.config())
        w = await afs.create_file(path, recursive=True)
        assert await w.write(b"A" * 1000) == 1000
        write = w.write(b"B" * 3_000_000)
        if moment != "before it runs":
            assert loop.wait_for_result(60)
        assert write.cancel()
        with pytest.raises(asyncio.CancelledError):
            await write
        with pytest.raises(RuntimeError, match=ASYNC_CUT_SHORT):
            await w.write(b"B" * 3_000_000)
        with pytest.raises(RuntimeError, match=ASYNC_CUT_SHORT):
            await w.close()
        assert await w.close() is None
        await afs.close()

    run_held(main)
    assert uncommitted(cluster, path)


def test_a_cancelled_write_leaves_the_writes_issued_before_it_alone(cluster):
    """Writes queue on the writer's lock behind a write held at its Worker; of two issued after it,
    the second is cancelled at once. The first still runs (its task takes the lock after the
    cancellation), while every write issued after the cancelled one, and close, are refused."""
    cluster.control("worker_list", servers=["worker0"])

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        w = await afs.create_file("/order", write_type=WriteType.MustCache, block_size_bytes=MIB)
        cluster.control("delay", server="worker0", path=WRITE_BLOCK_PATH, ms=2000)
        holding = w.write(payload(MIB + 1))  # fills a block: waits for its Worker, holding the lock
        started = await asyncio.to_thread(
            cluster.control, "wait_calls", server="worker0", path=WRITE_BLOCK_PATH, count=1, started=True
        )
        assert started["reached"]
        first = w.write(b"a" * 1000)
        second = w.write(b"b" * 1000)
        assert second.cancel()
        later = w.write(b"c")
        assert await holding == MIB + 1
        assert await first == 1000
        with pytest.raises(asyncio.CancelledError):
            await second
        for refused in (later, w.write(b"d"), w.close()):
            with pytest.raises(RuntimeError, match=ASYNC_CUT_SHORT):
                await refused
        assert await w.close() is None
        assert await w.cancel() is None
        with pytest.raises(RuntimeError, match="^AsyncFileWriter is closed$"):
            await w.write(b"e")
        await afs.close()

    asyncio.run(main())
    assert uncommitted(cluster, "/order")


@pytest.mark.parametrize("ending", ["delivered", "cancelled", "a cancel while it waits"])
def test_a_close_waits_until_the_writes_issued_before_it_are_told(shared, ending):
    """A close issued behind a write does not complete the file while that write's result is on its
    way to its caller. Delivered, the write is in the completed file; cancelled before that, the
    write counts as cut short, and the close cancels the file and raises. A cancel issued while the
    close waits ends the writer at once: the close cancels the file and raises."""
    cluster, _ = shared
    path = f"/told-first/{ending.replace(', ', '-').replace(' ', '-')}"

    async def main(loop):
        afs = await AsyncZembrix.connect(cluster.config())
        w = await afs.create_file(path, recursive=True)
        assert await w.write(b"A" * 10) == 10
        cluster.control("clear_calls", server="master")
        write = w.write(b"B" * 10)
        close = w.close()
        late_cancel = w.cancel() if ending == "a cancel while it waits" else None
        assert loop.wait_for_result(60)  # the write's result is queued, not yet delivered
        # A close that did not wait would complete the file meanwhile.
        completed = cluster.control(
            "wait_calls", server="master", path=master_path("CompleteFile"), count=1, started=True, timeout_ms=2000
        )["reached"]
        if ending == "cancelled":
            assert write.cancel()
            with pytest.raises(asyncio.CancelledError):
                await write
            with pytest.raises(RuntimeError, match=ASYNC_CUT_SHORT):
                await close
        elif ending == "delivered":
            assert await write == 10
            assert await close is None
        else:
            with pytest.raises(RuntimeError, match="^AsyncFileWriter cannot complete its file: it was cancelled"):
                await close
            assert await late_cancel is None
            assert await write == 10  # written, in a file that was cancelled
        assert not completed
        if ending == "delivered":
            assert await afs.read_file(path) == b"A" * 10 + b"B" * 10
        await afs.close()

    run_held(main)
    if ending != "delivered":
        assert uncommitted(cluster, path)


@pytest.mark.parametrize("ending", ["its loop closed", "its loop stopped"])
def test_a_write_whose_loop_never_delivers_its_result_is_cut_short(shared, ending):
    """A write whose result reaches its loop only after that loop stopped, and which the loop then
    never delivers (closed, or stopped while a close is issued on another loop), can never be
    told: that close does not wait for it, cancels the file and raises."""
    cluster, _ = shared
    path = f"/never-told/{ending.replace(' ', '-')}"

    async def start(loop):
        afs = await AsyncZembrix.connect(cluster.config())
        w = await afs.create_file(path, recursive=True)
        assert await w.write(b"A" * 10) == 10
        loop.hold_results()
        write = w.write(b"B" * 10)
        assert loop.wait_for_held_result(60)
        return afs, w, write

    loop = HeldLoop()
    try:
        afs, w, write = loop.run_until_complete(start(loop))
        if ending == "its loop closed":
            loop.close()
            loop.release_results()  # the closed loop refuses the result
        else:
            loop.release_results()
            assert loop.wait_for_result(60)  # queued on the stopped loop

        async def finish():
            with pytest.raises(RuntimeError, match=ASYNC_CUT_SHORT):
                await w.close()
            assert await w.close() is None
            await afs.close()

        asyncio.run(finish())
        assert not write.done()
    finally:
        loop.release_results()
        loop.close()
    assert uncommitted(cluster, path)


# Long enough for any loaded machine; a close that waits for a loop that is not running waits forever.
ENDS_WITHIN_S = 60


def end_writer(w, ender):
    """Issues `close()`, or `close()` then `cancel()`, on `w` now, and returns what awaits them: a
    write cut short, or the cancel, makes the close raise. Each call must end within the bound."""
    close = w.close()
    cancel = w.cancel() if ender == "close, then cancel" else None

    async def ended():
        with pytest.raises(RuntimeError, match="cannot complete its file"):
            await asyncio.wait_for(close, ENDS_WITHIN_S)
        if cancel is not None:
            assert await asyncio.wait_for(cancel, ENDS_WITHIN_S) is None

    return ended()


@pytest.mark.parametrize("ender", ["close", "close, then cancel"])
def test_a_write_cancelled_while_its_loop_is_stopped_does_not_hold_up_the_writer(shared, ender):
    """The write's result is queued on its stopped loop when its future is cancelled: the caller
    was told it did not happen, and a close on another loop cancels the file at once rather than
    wait for that loop to deliver a result nobody will get."""
    cluster, _ = shared
    path = f"/cancelled-on-a-stopped-loop/{ender.replace(', ', '-')}"

    async def start():
        afs = await AsyncZembrix.connect(cluster.config())
        w = await afs.create_file(path, recursive=True)
        assert await w.write(b"A" * 1000) == 1000
        loop.hold_results()  # the result comes only once the loop has stopped
        return afs, w, w.write(b"B" * 2000)

    loop = HeldLoop()
    try:
        afs, w, write = loop.run_until_complete(start())
        assert loop.wait_for_held_result(60)
        loop.release_results()
        assert loop.wait_for_result(60)  # queued on the stopped loop
        assert write.cancel()

        async def finish():
            await end_writer(w, ender)
            await afs.close()

        asyncio.run(finish())
    finally:
        loop.release_results()
        loop.close()
    assert uncommitted(cluster, path)


@pytest.mark.parametrize("ender", ["close", "close, then cancel"])
def test_a_close_stops_waiting_for_a_loop_that_stops_while_it_waits(shared, ender):
    """The write's loop runs in a thread as the close is issued on another loop, and stops before
    it delivers the write's result: the write can no longer be told before the close needs it, so
    it counts as cut short and the close cancels the file."""
    cluster, _ = shared
    path = f"/stopped-while-closing/{ender.replace(', ', '-')}"
    loop = HeldLoop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    try:

        async def start():
            afs = await AsyncZembrix.connect(cluster.config())
            w = await afs.create_file(path, recursive=True)
            assert await w.write(b"A" * 1000) == 1000
            loop.hold_results()
            return afs, w, w.write(b"B" * 2000)

        afs, w, write = asyncio.run_coroutine_threadsafe(start(), loop).result(60)
        assert loop.wait_for_held_result(60)  # written, its result not yet on its way to the loop

        async def finish():
            ending = end_writer(w, ender)  # issued while the write's loop runs
            loop.stop_threadsafe()
            await asyncio.to_thread(thread.join, 60)
            assert not thread.is_alive()
            loop.release_results()
            assert await asyncio.to_thread(loop.wait_for_result, 60)  # queued on the stopped loop
            await ending
            await afs.close()

        asyncio.run(finish())
        assert not write.done()
    finally:
        loop.release_results()
        if thread.is_alive():
            loop.stop_threadsafe()
            thread.join(60)
        loop.close()
    assert uncommitted(cluster, path)


def test_async_writer(shared):
    cluster, _ = shared
    data = payload(2 * MIB + 5, seed=9)

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        async with await afs.create_file("/async/w", recursive=True, block_size_bytes=MIB) as w:
            assert repr(w) == 'AsyncFileWriter(path="/async/w")'
            unawaited = w.write(data[:10])  # runs whether or not it is awaited
            assert await w.write(data[10:]) == len(data) - 10
            assert await unawaited == 10
        assert await w.close() is None
        with pytest.raises(RuntimeError, match="^AsyncFileWriter is closed$"):
            await w.write(b"")
        assert await w.__aenter__() is w

        w2 = await afs.create_file("/async/cancelled", recursive=True)
        for refused in ("abc", [1, 256]):  # refused at the call, with the argument's note
            with pytest.raises(TypeError, match="bytes-like") as info:
                w2.write(refused)
            assert info.value.__notes__ == ["while processing 'data'"]
        await w2.write(b"abc")
        await w2.__aexit__(5, None, None)  # no type test: anything but None cancels
        assert await afs.read_file("/async/w") == data
        await afs.close()

    asyncio.run(main())
    assert uncommitted(cluster, "/async/cancelled")


def test_sync_writer_inside_an_event_loop(shared):
    cluster, fs = shared
    w = fs.create_file("/loop/w", recursive=True)

    async def inside():
        with pytest.raises(TypeError, match="got str"):
            w.write("s")  # data is converted first
        for call in (lambda: w.write(b"abc"), w.close, w.cancel):
            with pytest.raises(RuntimeError, match=IN_LOOP):
                call()

    asyncio.run(inside())
    assert w.write(b"abc") == 3
    w.close()
    assert fs.read_file("/loop/w") == b"abc"


def test_a_writer_let_go_of_is_cleaned_up(cluster):
    fs = Zembrix(cluster.config())
    w = fs.create_file("/dropped", write_type=WriteType.MustCache, block_size_bytes=MIB)
    w.write(payload(MIB + MIB // 2))  # the first block is committed
    assert record(cluster, "/dropped")["holders"]
    del w
    # The cancel runs on the shared runtime and removes the committed block.
    done = cluster.control("wait_calls", server="master", count=1, path=master_path("RemoveBlocks"), timeout_ms=10000)
    assert done["reached"]
    assert uncommitted(cluster, "/dropped")
    fs.close()


def test_writer_outlives_its_client_and_serves_threads(cluster):
    fs = Zembrix(cluster.config())
    w = fs.create_file("/threads")
    fs.close()
    errors = []

    def writer(tag):
        try:
            for _ in range(20):
                w.write(bytes([tag]) * 1000)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    w.close()
    fs = Zembrix(cluster.config())
    data = fs.read_file("/threads")
    assert len(data) == 80_000
    # Whole writes never interleave: every 1000-byte piece is of one tag.
    assert all(len(set(data[i : i + 1000])) == 1 for i in range(0, len(data), 1000))
    fs.close()


def test_an_interrupted_blocking_write_poisons_the_writer(cluster):
    cluster.control("worker_list", servers=["worker0"])
    fs = Zembrix(cluster.config())
    w = fs.create_file("/ctrl-c", write_type=WriteType.MustCache, block_size_bytes=MIB)
    cluster.control("delay", server="worker0", path=WRITE_BLOCK_PATH, ms=10_000)

    def interrupt():
        assert cluster.control("wait_calls", server="worker0", path=WRITE_BLOCK_PATH, count=1, started=True)["reached"]
        _thread.interrupt_main()

    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        w.write(payload(3 * MIB))  # waits for the first block's Worker
    t.join()
    cluster.control("clear_scripts", server="worker0")
    with pytest.raises(RuntimeError, match=SYNC_CUT_SHORT):
        w.write(b"x")
    with pytest.raises(RuntimeError, match=SYNC_CUT_SHORT):
        w.close()
    assert uncommitted(cluster, "/ctrl-c")
    fs.close()


def test_a_blocking_write_interrupted_as_it_finishes_poisons_the_writer(cluster):
    """A signal handler that raises after the write's operation finished, before the write returned:
    the caller was told the write did not happen, so writing it again must not store it twice. The
    writer refuses later writes and close cancels the file."""
    cluster.control("worker_list", servers=["worker0"])
    fs = Zembrix(cluster.config())
    w = fs.create_file("/late", write_type=WriteType.MustCache, block_size_bytes=MIB)
    cluster.control("delay", server="worker0", path=WRITE_BLOCK_PATH, ms=3000)

    with pytest.raises(KeyboardInterrupt):
        with interrupt_as_it_finishes(*first_call_waits(cluster, "worker0", WRITE_BLOCK_PATH)) as errors:
            w.write(payload(MIB + 1))  # waits until the first block's Worker has stored it
    assert errors == []
    cluster.control("clear_scripts", server="worker0")
    with pytest.raises(RuntimeError, match=SYNC_CUT_SHORT):
        w.write(b"x")
    with pytest.raises(RuntimeError, match=SYNC_CUT_SHORT):
        w.close()
    assert w.close() is None
    assert w.cancel() is None
    assert uncommitted(cluster, "/late")
    fs.close()
