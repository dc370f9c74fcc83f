"""The asyncio client `AsyncZembrix` against the test cluster program: lifecycle, the split between
errors raised by the call and errors raised on await, every method end to end, cancellation, and
clients used from several event loops at once.

The Master's own record of calls shows what reached it and how each call ended, so "nothing was
sent" and "the Master saw the cancel" are checked on the server side."""

import asyncio
import gc
import os
import sys
import threading
import time
import weakref

import pytest
import pytest_asyncio

from cluster import READ_BLOCK_PATH, master_path
from forking import refusal_texts, run_in_fork
from zembrix import AsyncZembrix, Config, DeleteOptions, URIStatus, URIStatusList, WriteType
from zembrix.exceptions import DirectoryNotEmpty, InvalidArgument, IsADirectory, NotFound, ZembrixError

CLOSED = "AsyncZembrix is closed"
NO_LOOP = "no running event loop"
GRPC_CANCELLED = 1


def master_calls(cluster, method=None):
    fields = {"server": "master"}
    if method is not None:
        fields["path"] = master_path(method)
    return cluster.control("calls", **fields)["calls"]


def wait_calls(cluster, method, count=1, started=False):
    answer = cluster.control(
        "wait_calls", server="master", path=master_path(method), count=count, started=started, timeout_ms=25000
    )
    assert answer["reached"], f"{count} {method} call(s) {'started' if started else 'finished'}"


async def until_calls(cluster, method, count=1, started=False):
    """`wait_calls` from a coroutine: the loop keeps running meanwhile (a future's done callbacks,
    the cancellation of its operation among them, run only when the loop gets control)."""
    await asyncio.get_running_loop().run_in_executor(None, wait_calls, cluster, method, count, started)


@pytest_asyncio.fixture
async def afs(cluster):
    client = await AsyncZembrix.connect(cluster.config())
    yield client
    await client.close()


# The methods of the client with valid arguments, and with an argument of the wrong type.
METHODS = {
    "get_status": (("/",), (123,)),
    "list_status": (("/",), (b"/",)),
    "list_status_grouped": (("/",), (None,)),
    "exists": (("/",), (1.5,)),
    "mkdir": (("/x",), (123,)),
    "delete": (("/x",), (["/x"],)),
    "delete_with_options": (("/x", DeleteOptions()), ("/x", None)),
    "rename": (("/x", "/y"), ("/x", 2)),
    "read_file": (("/x",), (7,)),
    "read_range": (("/x", 0, 1), ("/x", "0", 1)),
    "write_file": (("/x", b"data"), ("/x", b"data", "MustCache")),
}
NEGATIVE = "invalid argument: read_range offset and length must be non-negative (offset={}, length={})"


# ---- Lifecycle ----------------------------------------------------------------------------------


def test_connect_inside_asyncio_run_and_refused_without_a_loop(cluster):
    config = cluster.config()

    async def main():
        fs = await AsyncZembrix.connect(config)
        again = await AsyncZembrix.connect(config=config)  # the Config is copied, so reusable
        assert repr(fs) == f"AsyncZembrix(master={cluster.master_addr})"
        assert await fs.exists("/") is True
        assert await again.close() == ()
        return fs

    fs = asyncio.run(main())
    # Without a running loop the call itself raises; nothing is sent.
    before = len(master_calls(cluster))
    with pytest.raises(RuntimeError, match=NO_LOOP):
        AsyncZembrix.connect(config)
    with pytest.raises(RuntimeError, match=NO_LOOP):
        fs.get_status("/")
    assert len(master_calls(cluster)) == before
    # The argument is checked before the loop is looked for.
    with pytest.raises(TypeError) as info:
        AsyncZembrix.connect("127.0.0.1:1")
    assert info.value.__notes__ == ["while processing 'config'"]
    with pytest.raises(TypeError, match="cannot create 'zembrix._zembrix.AsyncZembrix' instances"):
        AsyncZembrix(config)

    async def close():
        assert await fs.close() == ()

    asyncio.run(close())


def test_connect_failure_is_raised_on_await():
    async def main():
        config = Config("127.0.0.1:1", properties={"zembrix.user.network.rpc.connect.timeout": "300ms"})
        pending = AsyncZembrix.connect(config)
        with pytest.raises(ZembrixError):
            await pending

    asyncio.run(main())


@pytest.mark.asyncio
async def test_async_with_closes_and_lets_exceptions_through(cluster):
    async with await AsyncZembrix.connect(cluster.config()) as fs:
        assert await fs.exists("/")
    assert repr(fs) == "AsyncZembrix(<closed>)"

    with pytest.raises(KeyError, match="inside"):
        async with await AsyncZembrix.connect(cluster.config()) as inner:
            raise KeyError("inside")
    assert repr(inner) == "AsyncZembrix(<closed>)"
    # A closed client still enters, and leaving it again closes nothing.
    async with inner as again:
        assert again is inner
    assert await inner.__aexit__(None, None, None) == ()


@pytest.mark.asyncio
async def test_closed_client_refuses_every_method_at_the_call(afs):
    assert await afs.close() == ()
    assert await afs.close() == ()
    assert repr(afs) == "AsyncZembrix(<closed>)"
    for name, (good, bad) in METHODS.items():
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            getattr(afs, name)(*good)
        # Arguments are checked before the client's state.
        with pytest.raises(TypeError):
            getattr(afs, name)(*bad)


@pytest.mark.asyncio
async def test_aexit_checks_its_exception_type_before_closing(afs):
    with pytest.raises(TypeError) as info:
        afs.__aexit__(1, None, None)
    assert info.value.__notes__ == ["while processing '_exc_type'"]
    assert await afs.exists("/")
    assert await afs.__aexit__(ValueError, ValueError("x"), None) == ()
    assert repr(afs) == "AsyncZembrix(<closed>)"


def test_order_of_checks_without_a_loop(cluster):
    async def connect():
        return await AsyncZembrix.connect(cluster.config())

    fs = asyncio.run(connect())
    for name, (good, bad) in METHODS.items():
        with pytest.raises(TypeError):
            getattr(fs, name)(*bad)  # argument error, not the missing loop
        with pytest.raises(RuntimeError, match=NO_LOOP):
            getattr(fs, name)(*good)
    # Closing without a loop raises, and leaves the client closed.
    with pytest.raises(RuntimeError, match=NO_LOOP):
        fs.close()
    assert repr(fs) == "AsyncZembrix(<closed>)"
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        fs.exists("/")


def test_collected_without_close(cluster):
    async def main():
        fs = await AsyncZembrix.connect(cluster.config())
        ref = weakref.ref(fs)
        assert await fs.exists("/")
        del fs
        gc.collect()
        assert ref() is None
        async with await AsyncZembrix.connect(cluster.config()) as again:
            assert await again.exists("/")

    asyncio.run(main())


def test_forked_child_is_refused_and_parent_keeps_working(cluster):
    async def connect():
        return await AsyncZembrix.connect(cluster.config())

    fs = asyncio.run(connect())

    def in_child():
        async def calls():
            return refusal_texts((lambda: fs.exists("/"), fs.close))

        return asyncio.run(calls()) + [repr(fs)]

    parent = os.getpid()
    child, got = run_in_fork(in_child)
    prefix = f"AsyncZembrix cannot be used after fork (created in pid={parent}, now in pid={child})"
    assert got == [prefix + "; reconnect in the child process", prefix, repr(fs)]

    async def still_works():
        assert await fs.exists("/")
        assert await fs.close() == ()

    asyncio.run(still_works())


# ---- Status, listing and namespace changes ------------------------------------------------------


@pytest.mark.asyncio
async def test_status_and_listing(afs, cluster):
    cluster.control("add_file", path="/d/f", length=10, block_size=4)
    cluster.control("add_directory", path="/d/sub")
    status = await afs.get_status("/d/f")
    assert isinstance(status, URIStatus)
    assert (status.path, status.length, status.folder) == ("/d/f", 10, False)
    listing = await afs.list_status("/d")
    assert isinstance(listing, list)
    assert sorted(s.path for s in listing) == ["/d/f", "/d/sub"]
    grouped = await afs.list_status_grouped("/d", recursive=True)
    assert isinstance(grouped, URIStatusList)
    assert [s.path for s in grouped] == [s.path for s in await afs.list_status("/d", recursive=True)]
    assert [await afs.exists(p) for p in ("/d", "/d/f", "/none")] == [True, True, False]
    for i in range(100):
        cluster.control("add_file", path=f"/many/{i:03}", length=i)
    grouped = await afs.list_status_grouped("/many")
    assert len(grouped) == 100
    assert sorted(s.length for s in grouped) == list(range(100))


@pytest.mark.asyncio
async def test_operation_errors_are_raised_on_await(afs):
    pending = [afs.get_status("/none"), afs.list_status("/none"), afs.rename("/none", "/other")]
    for awaitable in pending:
        with pytest.raises(NotFound):
            await awaitable


@pytest.mark.asyncio
async def test_every_method_raises_the_operations_error_only_on_await(afs, cluster):
    cluster.control("add_file", path="/exists", length=1)
    cluster.control("add_directory", path="/full/child")
    failing = {
        "get_status": (("/none",), NotFound),
        "list_status": (("/none",), NotFound),
        "list_status_grouped": (("/none",), NotFound),
        "mkdir": (("/none/sub",), NotFound),
        "delete": (("/full",), DirectoryNotEmpty),
        "delete_with_options": (("/full", DeleteOptions()), DirectoryNotEmpty),
        "rename": (("/none", "/other"), NotFound),
        "read_file": (("/none",), NotFound),
        "read_range": (("/none", 0, 1), NotFound),
        "write_file": (("/exists", b"x"), ZembrixError),
    }
    assert set(failing) | {"exists"} == set(METHODS)
    for name, (args, error) in failing.items():
        pending = getattr(afs, name)(*args)  # no error at the call
        with pytest.raises(error):
            await pending
    # `exists` answers False for an absent path and raises every other failure on await.
    assert await afs.exists("/none") is False
    cluster.control("fail", server="master", path=master_path("GetStatus"), code=13, message="broken")
    pending = afs.exists("/other")
    with pytest.raises(ZembrixError, match="broken"):
        await pending


@pytest.mark.asyncio
async def test_namespace_changes_resolve_to_an_empty_tuple(afs, cluster):
    assert await afs.mkdir("/a/b", recursive=True) == ()
    assert await afs.mkdir("/a/b") == ()  # an existing directory is not an error
    assert await afs.rename("/a/b", "/a/c") == ()
    assert [await afs.exists(p) for p in ("/a/b", "/a/c")] == [False, True]
    with pytest.raises(DirectoryNotEmpty):
        await afs.delete("/a")
    assert await afs.delete_with_options("/a", DeleteOptions(recursive=True)) == ()
    assert await afs.exists("/a") is False
    cluster.control("add_directory", path="/e")
    assert await afs.delete("/e", recursive=False, unchecked=False, zembrix_only=True) == ()
    assert await afs.exists("/e") is False


@pytest.mark.asyncio
async def test_an_unawaited_mkdir_still_happens(afs, cluster):
    afs.mkdir("/unawaited")  # the awaitable is dropped at once
    gc.collect()
    await until_calls(cluster, "CreateDirectory")
    assert await afs.exists("/unawaited")


@pytest.mark.asyncio
async def test_files_are_written_and_read_back(afs):
    data = bytes(range(256)) * 4000 + b"tail"
    assert await afs.write_file("/w/f", data, write_type=WriteType.MustCache, block_size_bytes=256 * 1024,
                                recursive=True) == len(data)
    assert await afs.read_file("/w/f") == data
    assert await afs.read_range("/w/f", 1000, 300000) == data[1000:301000]
    assert await afs.read_range("/w/f", len(data) - 2, 10) == b"il"
    assert await afs.read_range("/w/f", len(data), 10) == b""
    # An empty file is created and completed.
    assert await afs.write_file("/w/empty", b"") == 0
    assert (await afs.get_status("/w/empty")).completed
    assert await afs.read_file("/w/empty") == b""


@pytest.mark.asyncio
async def test_write_data_is_taken_at_the_call(afs):
    data = bytearray(b"at the call")
    pending = afs.write_file("/taken", data)
    data.clear()
    assert await pending == len(b"at the call")
    assert await afs.read_file("/taken") == b"at the call"
    for data in ("text", [256]):
        with pytest.raises(TypeError, match="bytes-like") as info:
            afs.write_file("/taken2", data)
        assert info.value.__notes__ == ["while processing 'data'"]
    assert await afs.exists("/taken2") is False


@pytest.mark.asyncio
async def test_file_errors_at_the_call_and_on_await(afs, cluster):
    cluster.control("add_directory", path="/dir")
    for offset, length in ((-1, 5), (3, -1)):
        with pytest.raises(InvalidArgument) as info:
            afs.read_range("/none", offset, length)
        assert str(info.value) == NEGATIVE.format(offset, length)
    pending = [afs.read_file("/none"), afs.read_range("/none", 0, 1)]
    for awaitable in pending:
        with pytest.raises(NotFound):
            await awaitable
    with pytest.raises(IsADirectory):
        await afs.read_file("/dir")
    await afs.close()
    # The range check comes before the client's state; the client's state before the data's.
    with pytest.raises(InvalidArgument):
        afs.read_range("/none", -1, 0)
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        afs.write_file("/none", "text")


def test_negative_range_is_refused_even_without_a_loop(cluster):
    async def connect():
        return await AsyncZembrix.connect(cluster.config())

    fs = asyncio.run(connect())
    with pytest.raises(InvalidArgument) as info:
        fs.read_range("/none", -1, 5)
    assert str(info.value) == NEGATIVE.format(-1, 5)
    with pytest.raises(RuntimeError, match=NO_LOOP):
        fs.read_range("/none", 0, 5)
    with pytest.raises(RuntimeError, match=NO_LOOP):
        fs.close()


# ---- Cancellation -------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_cancelling_a_held_call_cancels_it_on_the_master(afs, cluster):
    cluster.control("add_file", path="/held", length=1)
    cluster.control("clear_calls", server="master")
    cluster.control("hang", server="master", path=master_path("GetStatus"))
    task = asyncio.ensure_future(afs.get_status("/held"))
    await until_calls(cluster, "GetStatus", started=True)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await until_calls(cluster, "GetStatus")
    assert [c["code"] for c in master_calls(cluster, "GetStatus")] == [GRPC_CANCELLED]
    # The client stays usable.
    assert (await afs.get_status("/held")).length == 1


@pytest.mark.asyncio
async def test_cancelling_a_read_held_by_a_worker_ends_the_workers_stream(afs, cluster):
    cluster.control("add_file", path="/held", length=100, block_size=100, workers=["worker0"])
    cluster.control("hang", server="worker0", path=READ_BLOCK_PATH)

    async def reader():
        return await afs.read_file("/held")

    task = asyncio.create_task(reader())
    held = await asyncio.get_running_loop().run_in_executor(
        None,
        lambda: cluster.control("wait_calls", server="worker0", path=READ_BLOCK_PATH, count=1, started=True),
    )
    assert held["reached"], "the read never reached the Worker"
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    ended = await asyncio.get_running_loop().run_in_executor(
        None, lambda: cluster.control("wait_calls", server="worker0", path=READ_BLOCK_PATH, count=1)
    )
    assert ended["reached"], "the Worker's stream did not end"
    calls = cluster.control("calls", server="worker0", path=READ_BLOCK_PATH)["calls"]
    assert [c["code"] for c in calls] == [GRPC_CANCELLED]
    # The client stays usable, the same Worker included.
    assert len(await afs.read_file("/held")) == 100


async def until_requests_in(cluster, method, count):
    """Until `count` calls of `method` have their request at the Master, so that a call the
    Master serves after its client let go of it has the request to apply."""
    deadline = time.monotonic() + 60
    while sum(1 for c in master_calls(cluster, method) if c["requests"]) < count:
        assert time.monotonic() < deadline, f"{count} {method} request(s) arrived"
        await asyncio.sleep(0.01)


async def settled(read, want):
    """What `read()` gives once it gives `want`, or after a generous bound: a cancelled call's
    future ends at once, while its operation unwinds on the client's runtime a moment later."""
    deadline = time.monotonic() + 30
    while (got := await read()) != want and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return got


async def seen_by_client(afs, directory, paths):
    """Existence and (length, completed) of `paths`, and the listing of `directory`."""
    statuses = []
    for path in paths:
        try:
            status = await afs.get_status(path)
            statuses.append((status.length, status.completed))
        except NotFound:
            statuses.append(None)
    exists = [await afs.exists(path) for path in paths]
    listing = sorted((s.path, s.length, s.completed) for s in await afs.list_status(directory))
    return exists, statuses, listing


def held_by_master(cluster, paths):
    """As `seen_by_client`, from the Master's records (`paths` are all its directory holds)."""
    files = [cluster.control("file", path=path)["file"] for path in paths]
    exists = [bool(f and f["completed"]) for f in files]  # an incomplete file does not count
    statuses = [(f["length"], f["completed"]) if f else None for f in files]
    listing = sorted((path, f["length"], f["completed"]) for path, f in zip(paths, files) if f)
    return exists, statuses, listing


async def no_writer(afs, paths):
    return None


async def written_writer(afs, paths):
    writer = await afs.create_file(paths[0])
    await writer.write(b"0123456789")
    return writer


# Changes whose Master call is cancelled while the Master holds it: the held method, how many
# paths, what comes first, and the awaitable to cancel.
CANCELLED_CHANGES = {
    "write_file": ("CreateFile", 1, no_writer, lambda afs, paths, _: afs.write_file(paths[0], b"data")),
    "create_file": ("CreateFile", 1, no_writer, lambda afs, paths, _: afs.create_file(paths[0])),
    "batch_create_file": ("CreateFile", 3, no_writer, lambda afs, paths, _: afs.batch_create_file(paths)),
    "AsyncFileWriter.close": ("CompleteFile", 1, written_writer, lambda afs, paths, writer: writer.close()),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("name", CANCELLED_CHANGES)
async def test_a_change_applied_after_its_cancel_is_not_hidden_by_the_cache(afs, cluster, name):
    """The Master holds the call until the client has cancelled it, and then applies it all the
    same. What the client cached before (the paths' absence, the parent's listing with the file
    still incomplete) must not hide the change from this client."""
    method, count, prepare, start = CANCELLED_CHANGES[name]
    directory = "/changed"
    paths = [f"{directory}/f{i}" for i in range(count)]
    cluster.control("add_directory", path=directory)
    prepared = await prepare(afs, paths)
    before = await seen_by_client(afs, directory, paths)  # now in the metadata cache
    assert before == held_by_master(cluster, paths)
    cluster.control("clear_calls", server="master")
    cluster.control("hang", server="master", path=master_path(method), times=count, then_handle=True)
    task = asyncio.ensure_future(start(afs, paths, prepared))
    await until_requests_in(cluster, method, count)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await until_calls(cluster, method, count)
    # The Master applied the change once the client had let go of it, and its answer was lost.
    assert [c["code"] for c in master_calls(cluster, method)] == [GRPC_CANCELLED] * count
    held = held_by_master(cluster, paths)
    assert held != before
    assert await settled(lambda: seen_by_client(afs, directory, paths), held) == held
    assert [(s.length, s.completed) for s in await afs.batch_get_status(paths)] == held[1]


def test_a_result_for_a_closed_loop_is_printed_and_dropped(cluster, monkeypatch):
    config = cluster.config(properties={"zembrix.user.network.rpc.timeout": "2s"})
    unraisable = []
    arrived = threading.Event()

    def hook(info):
        if "closed" in str(info.exc_value):
            unraisable.append(info)
            arrived.set()

    monkeypatch.setattr(sys, "unraisablehook", hook)

    async def connect():
        return await AsyncZembrix.connect(config)

    loop = asyncio.new_event_loop()
    fs = loop.run_until_complete(connect())
    cluster.control("hang", server="master", path=master_path("ListStatus"))

    async def start():
        return fs.list_status("/")

    pending = loop.run_until_complete(start())
    wait_calls(cluster, "ListStatus", started=True)
    loop.close()
    # The held call ends only when the client gives up (its time limit); its result then finds
    # the loop closed.
    assert arrived.wait(60), "the scheduling error was printed"
    assert isinstance(unraisable[0].exc_value, RuntimeError)
    assert not pending.done()

    async def close():
        await fs.close()

    asyncio.run(close())


# ---- Concurrency --------------------------------------------------------------------------------


def test_clients_used_from_several_event_loops_in_several_threads(cluster):
    cluster.control("add_directory", path="/t")

    async def connect():
        return await AsyncZembrix.connect(cluster.config())

    shared = asyncio.run(connect())
    results = {}
    errors = []

    def run(index):
        async def main():
            own = await AsyncZembrix.connect(cluster.config())
            async with own:
                paths = ["/t" if i % 2 else "/none" for i in range(50)]
                found = await asyncio.gather(*(c.exists(p) for p in paths for c in (shared, own)))
                await own.mkdir(f"/t/{index}")
                return found

        try:
            results[index] = asyncio.run(main())
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    expected = [bool(i % 2) for i in range(50) for _ in range(2)]
    assert results == {i: expected for i in range(4)}

    async def listing():
        names = sorted(s.name for s in await shared.list_status("/t"))
        await shared.close()
        return names

    assert asyncio.run(listing()) == ["0", "1", "2", "3"]


@pytest.mark.asyncio
async def test_many_awaitables_in_flight_on_one_loop(afs, cluster):
    cluster.control("add_file", path="/many", length=3)
    statuses = await asyncio.gather(*(afs.get_status("/many") for _ in range(500)))
    assert {s.length for s in statuses} == {3}


def test_signatures_are_introspectable():
    import inspect

    assert str(inspect.signature(AsyncZembrix.get_status)) == "(self, /, path)"
    assert str(inspect.signature(AsyncZembrix.delete)) == (
        "(self, /, path, *, recursive=False, unchecked=True, zembrix_only=False)"
    )
    assert str(inspect.signature(AsyncZembrix.connect)) == "(config)"
    assert AsyncZembrix.__doc__ == "Async Zembrix filesystem client."
    with pytest.raises(TypeError):
        type("Sub", (AsyncZembrix,), {})
