"""The batch methods of `Zembrix` and `AsyncZembrix` against the test cluster program: results in
input order, the first failure in input order once every item has run, the arguments checked before
the client and the client before the bridge, and cancellation (a cancelled future, Ctrl-C).

Most tests run once per client through `batch`, which calls a method of either client and returns
what it returns (awaited for `AsyncZembrix`). The Master's record of calls shows what reached it."""

import asyncio
import re
import signal
import subprocess
import sys
import time

import pytest
import pytest_asyncio

from cluster import master_path
from zembrix import AsyncZembrix, URIStatus, URIStatusList, WriteType, Zembrix
from zembrix.exceptions import NotFound

GET_STATUS = master_path("GetStatus")
GRPC_CANCELLED = 1
ODD_PAIRS = "pairs must have even length (flat src, dst, src, dst, ...)"


def calls(cluster, path):
    return cluster.control("calls", server="master", path=path)["calls"]


def wait_calls(cluster, path, count, started=False):
    answer = cluster.control(
        "wait_calls", server="master", path=path, count=count, started=started, timeout_ms=30000
    )
    assert answer["reached"], f"{count} call(s) of {path} {'started' if started else 'finished'}"


class Client:
    """One client of either kind; `call(name, ...)` runs a method and returns its result, and
    `nothing` is what the methods without a value return."""

    def __init__(self, cluster, kind):
        self.kind = kind
        if kind == "sync":
            self.fs = Zembrix(cluster.config())
            self.nothing = None
        else:
            self.loop = asyncio.new_event_loop()
            self.fs = self.loop.run_until_complete(self._connect(cluster.config()))
            self.nothing = ()

    @staticmethod
    async def _connect(config):
        return await AsyncZembrix.connect(config)

    def call(self, name, *args, **kwargs):
        if self.kind == "sync":
            return getattr(self.fs, name)(*args, **kwargs)

        async def run():
            return await getattr(self.fs, name)(*args, **kwargs)

        return self.loop.run_until_complete(run())

    def close(self):
        self.call("close")
        if self.kind == "async":
            self.loop.close()


@pytest.fixture(params=["sync", "async"])
def batch(request, cluster):
    client = Client(cluster, request.param)
    yield client
    client.close()


# ---- Results ------------------------------------------------------------------------------------


def test_statuses_existence_and_listings_come_in_input_order(batch, cluster):
    for path in ("/d/b", "/d/a", "/e/c"):
        cluster.control("add_file", path=path, length=3, block_size=4)
    cluster.control("add_directory", path="/empty")

    statuses = batch.call("batch_get_status", ["/e/c", "/d/a", "/d", "/d/b"])
    assert all(isinstance(s, URIStatus) for s in statuses)
    assert [(s.path, s.folder) for s in statuses] == [("/e/c", False), ("/d/a", False), ("/d", True), ("/d/b", False)]
    # A tuple is a sequence like any other; the argument may be named.
    assert batch.call("batch_exists", paths=("/d/b", "/missing", "/e")) == [True, False, True]

    listed = batch.call("batch_list_status", ["/e", "/d", "/empty"])
    assert [sorted(s.path for s in inner) for inner in listed] == [["/e/c"], ["/d/a", "/d/b"], []]
    grouped = batch.call("batch_list_status_grouped", dirs=["/d", "/empty"], recursive=True)
    assert [type(g) for g in grouped] == [URIStatusList, URIStatusList]
    assert [len(g) for g in grouped] == [2, 0]
    assert [list(g) for g in grouped] == [batch.call("list_status", "/d"), []]
    # Recursive listings reach below the first level.
    assert [s.path for s in batch.call("batch_list_status", ["/"], recursive=True)[0]] == [
        s.path for s in batch.call("list_status", "/", recursive=True)
    ]


def test_empty_lists_send_nothing(batch, cluster):
    cluster.control("clear_calls", server="master")
    for name in ("batch_get_status", "batch_exists", "batch_list_status", "batch_list_status_grouped",
                 "batch_create_file"):
        assert batch.call(name, []) == [], name
    for name in ("batch_create_dir", "batch_rename", "batch_delete"):
        assert batch.call(name, []) == batch.nothing, name
    assert cluster.control("calls", server="master")["calls"] == []


def test_namespace_batches(batch, cluster):
    assert batch.call("batch_create_dir", ["/n/a", "/n/b", "/n/c/deep"], recursive=True) == batch.nothing
    assert batch.call("batch_exists", ["/n/a", "/n/b", "/n/c/deep"]) == [True, True, True]

    assert batch.call("batch_rename", ["/n/a", "/n/a2", "/n/b", "/n/b2"]) == batch.nothing
    assert batch.call("batch_exists", ["/n/a", "/n/a2", "/n/b", "/n/b2"]) == [False, True, False, True]

    # `unchecked` defaults to true, as for `delete`; the other flags travel as given.
    cluster.control("clear_calls", server="master")
    assert batch.call("batch_delete", ["/n/a2", "/n/c"], recursive=True) == batch.nothing
    assert batch.call("batch_exists", ["/n/a2", "/n/c", "/n/b2"]) == [False, False, True]
    assert len(calls(cluster, master_path("Remove"))) == 2


def create_file_and_close(client, path):
    writer = client.call("create_file", path, recursive=True)
    if client.kind == "sync":
        writer.close()
    else:

        async def close():
            await writer.close()

        client.loop.run_until_complete(close())


@pytest.mark.parametrize(
    "create",
    [
        lambda c, p: c.call("mkdir", p, recursive=True),
        lambda c, p: c.call("write_file", p, b"abc", recursive=True),
        create_file_and_close,
        lambda c, p: c.call("batch_create_dir", [p], recursive=True),
        lambda c, p: c.call("batch_create_file", [p], recursive=True),
    ],
    ids=["mkdir", "write_file", "create_file", "batch_create_dir", "batch_create_file"],
)
def test_a_recursive_creation_is_seen_by_every_ancestor(batch, create):
    """What the cache holds of the ancestors a creation made, or listed before it, goes with it:
    their absence and the listings that lacked the new child are not answered any more."""
    assert batch.call("exists", "/x") is False
    assert batch.call("exists", "/x/y") is False
    assert batch.call("list_status", "/") == []
    create(batch, "/x/y/z")
    assert batch.call("exists", "/x") is True
    assert batch.call("exists", "/x/y") is True
    assert batch.call("exists", "/x/y/z") is True
    assert [s.path for s in batch.call("list_status", "/")] == ["/x"]


def test_created_files_are_empty_and_complete(batch, cluster):
    assert batch.call("batch_create_file", ["/f/one", "/f/two"], recursive=True) == [0, 0]
    for status in batch.call("batch_get_status", ["/f/one", "/f/two"]):
        assert (status.length, status.completed, status.folder) == (0, True, False)
    written = batch.call("batch_create_file", ["/f/three"], write_type=WriteType.MustCache,
                         block_size_bytes=1 << 20)
    assert written == [0]
    assert batch.call("get_status", "/f/three").block_size_bytes == 1 << 20


# ---- Failures -----------------------------------------------------------------------------------


def test_the_first_failure_in_input_order_is_raised_after_every_item(batch, cluster):
    existing = [f"/s/{i}" for i in range(99)]
    for path in existing:
        cluster.control("add_file", path=path, length=1, block_size=4)
    cluster.control("clear_calls", server="master")
    with pytest.raises(NotFound, match='"/s/missing"'):
        batch.call("batch_get_status", ["/s/missing"] + existing + ["/s/also-missing"])
    assert len(calls(cluster, GET_STATUS)) == 101

    # The items around a failed one take effect all the same.
    batch.call("batch_create_dir", ["/m"])
    with pytest.raises(NotFound, match='"/no"'):
        batch.call("batch_create_dir", ["/m/first", "/no/parent", "/m/last"])
    assert batch.call("batch_exists", ["/m/first", "/m/last"]) == [True, True]

    doomed = [f"/del/{i}" for i in range(10)]
    batch.call("batch_create_dir", doomed, recursive=True)
    doomed[2] = "/del/missing"
    with pytest.raises(NotFound, match='"/del/missing"'):
        batch.call("batch_delete", doomed)
    assert [s.path for s in batch.call("list_status", "/del")] == ["/del/2"]
    # The client stays usable.
    assert batch.call("batch_exists", ["/del"]) == [True]


# ---- Arguments ----------------------------------------------------------------------------------

BAD_ARGUMENTS = [
    # (method, args, kwargs, exception, note)
    ("batch_get_status", ("/a",), {}, TypeError, "paths"),
    ("batch_exists", ({"/a"},), {}, TypeError, "paths"),
    ("batch_get_status", ((p for p in ["/a"]),), {}, TypeError, "paths"),
    ("batch_get_status", (None,), {}, TypeError, "paths"),
    ("batch_list_status", (["/a", b"/b"],), {}, TypeError, "dirs"),
    ("batch_delete", (["/a"],), {"recursive": None}, TypeError, "recursive"),
    ("batch_delete", (["/a"],), {"zembrix_only": 1}, TypeError, "zembrix_only"),
    ("batch_create_dir", (["/a"],), {"recursive": 1}, TypeError, "recursive"),
    ("batch_create_file", (["/a"],), {"write_type": "must_cache"}, TypeError, "write_type"),
    ("batch_create_file", (["/a"],), {"block_size_bytes": 1.0}, TypeError, "block_size_bytes"),
    ("batch_create_file", (["/a"],), {"block_size_bytes": 1 << 63}, OverflowError, "block_size_bytes"),
    ("batch_rename", ("/a/b",), {}, TypeError, "pairs"),
    ("batch_get_status", (["/a"],), {"recursive": True}, TypeError, None),
    ("batch_list_status", (), {}, TypeError, None),
]


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_bad_arguments_are_refused_before_the_client_is_consulted(cluster, kind):
    client = Client(cluster, kind)
    client.close()  # an argument error wins over a closed client
    cluster.control("clear_calls", server="master")
    for name, args, kwargs, exc, note in BAD_ARGUMENTS:
        with pytest.raises(exc) as info:
            getattr(client.fs, name)(*args, **kwargs)  # raised by the call itself
        if note is not None:
            assert info.value.__notes__ == [f"while processing '{note}'"], (name, args, kwargs)
    for pairs in (["/a"], ("/a", "/b", "/c")):
        with pytest.raises(ValueError, match=f"^{re.escape(ODD_PAIRS)}$"):
            client.fs.batch_rename(pairs)
    assert cluster.control("calls", server="master")["calls"] == []


def test_closed_client_and_the_bridges_refusals(cluster):
    fs = Zembrix(cluster.config())

    async def inside_a_loop():
        with pytest.raises(RuntimeError, match="inside an asyncio event loop"):
            fs.batch_get_status([])
        with pytest.raises(ValueError, match="even length"):
            fs.batch_rename(["/a"])

    asyncio.run(inside_a_loop())
    fs.close()
    with pytest.raises(RuntimeError, match="^Zembrix is closed$"):
        fs.batch_get_status([])

    async def connect():
        return await AsyncZembrix.connect(cluster.config())

    async def close(client):
        await client.close()

    afs = asyncio.run(connect())
    with pytest.raises(RuntimeError, match="no running event loop"):
        afs.batch_exists(["/"])
    asyncio.run(close(afs))
    with pytest.raises(RuntimeError, match="^AsyncZembrix is closed$"):
        afs.batch_exists(["/"])


@pytest.mark.asyncio
async def test_the_list_is_copied_at_the_call(cluster):
    cluster.control("add_directory", path="/copied")
    afs = await AsyncZembrix.connect(cluster.config())
    paths = ["/copied"]
    future = afs.batch_exists(paths)
    paths[0] = "/elsewhere"
    paths.append("/more")
    assert await future == [True]
    await afs.close()


def test_signatures_are_introspectable():
    import inspect

    expected = {
        "batch_get_status": "(paths)",
        "batch_exists": "(paths)",
        "batch_create_file": "(paths, *, write_type=None, block_size_bytes=None, recursive=False)",
        "batch_create_dir": "(paths, *, recursive=False)",
        "batch_rename": "(pairs)",
        "batch_delete": "(paths, *, recursive=False, unchecked=True, zembrix_only=False)",
        "batch_list_status": "(dirs, *, recursive=False)",
        "batch_list_status_grouped": "(dirs, *, recursive=False)",
    }
    for cls in (Zembrix, AsyncZembrix):
        for name, signature in expected.items():
            assert str(inspect.signature(getattr(cls, name))) == "(self, /, " + signature[1:], (cls, name)


# ---- Cancellation -------------------------------------------------------------------------------


@pytest_asyncio.fixture
async def afs(cluster):
    client = await AsyncZembrix.connect(cluster.config())
    yield client
    await client.close()


@pytest.mark.asyncio
async def test_cancelling_a_batch_cancels_its_64_running_items_and_starts_no_other(afs, cluster):
    cluster.control("clear_calls", server="master")
    cluster.control("hang", server="master", path=GET_STATUS, times=-1)
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(afs.batch_get_status([f"/held/{i}" for i in range(100)]))
    await loop.run_in_executor(None, wait_calls, cluster, GET_STATUS, 64, True)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await loop.run_in_executor(None, wait_calls, cluster, GET_STATUS, 64)
    cluster.control("clear_scripts", server="master")
    # Whatever had started is seen through to its end before anything else is sent.
    assert await afs.batch_exists(["/", "/held"]) == [True, False]
    codes = [c["code"] for c in calls(cluster, GET_STATUS)]
    assert len(codes) == 64 + 2
    assert codes.count(GRPC_CANCELLED) == 64


SIGINT_CHILD = """
import sys
import zembrix
fs = zembrix.Zembrix(zembrix.Config(sys.argv[1]))
print("ready", flush=True)
try:
    fs.batch_get_status([f"/held/{i}" for i in range(100)])
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.readline()  # the test has released the Master
print(fs.batch_exists(["/", "/held"]), flush=True)
fs.close()
"""


def test_ctrl_c_cancels_a_blocking_batch_as_a_cancelled_future_does(cluster):
    cluster.control("hang", server="master", path=GET_STATUS, times=-1)
    child = subprocess.Popen(
        [sys.executable, "-c", SIGINT_CHILD, cluster.master_addr],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        wait_calls(cluster, GET_STATUS, 64, started=True)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "interrupted\n"
        assert time.monotonic() - sent < 1.0
        wait_calls(cluster, GET_STATUS, 64)
        assert [c["code"] for c in calls(cluster, GET_STATUS)] == [GRPC_CANCELLED] * 64
        cluster.control("clear_scripts", server="master")
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline() == "[True, False]\n"
        assert child.wait(timeout=30) == 0
        assert len(calls(cluster, GET_STATUS)) == 64 + 2
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.asyncio
async def test_a_cancelled_batch_change_still_drops_the_statuses_it_may_have_changed(afs, cluster):
    paths = ["/kept/a", "/kept/b"]
    for path in paths:
        cluster.control("add_directory", path=path)
    await afs.batch_get_status(paths)  # now in the metadata cache
    cluster.control("clear_calls", server="master")
    cluster.control("hang", server="master", path=master_path("Remove"), times=-1)
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(afs.batch_delete(paths))
    await loop.run_in_executor(None, wait_calls, cluster, master_path("Remove"), 2, True)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await loop.run_in_executor(None, wait_calls, cluster, master_path("Remove"), 2)
    cluster.control("clear_scripts", server="master")
    # The Master may have applied the removals before the cancel reached it: ask it again.
    assert [s.path for s in await afs.batch_get_status(paths)] == paths
    assert len(calls(cluster, GET_STATUS)) == 2
