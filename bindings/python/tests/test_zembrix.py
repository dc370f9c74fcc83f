"""The blocking client `Zembrix` against the test cluster program: lifecycle, status, listing and
namespace changes end to end, what the metadata cache spares the Master, and every refusal.

The Master's own record of calls (`calls`) shows what reached it, so "nothing was sent" and "the
cache answered" are checked on the server side."""

import asyncio
import gc
import os
import pathlib
import signal
import subprocess
import sys
import time
import weakref

import pytest

import zembrix
from zembrix import DeleteOptions, URIStatus, URIStatusList, Zembrix
from zembrix.exceptions import DirectoryNotEmpty, NotFound, ZembrixError

from forking import refusal_texts, run_in_fork

SERVICE = "/com.vantel.lum.zembrix.grpc.file.FileSystemMasterClientService/"
GET_STATUS = SERVICE + "GetStatus"
LIST_STATUS = SERVICE + "ListStatus"
REMOVE = SERVICE + "Remove"

CLOSED = "Zembrix is closed"
IN_LOOP = (
    "Zembrix sync methods cannot be invoked from inside an asyncio event loop; use `AsyncZembrix` and "
    "`await` instead"
)


def master_calls(cluster, path=None, server="master"):
    fields = {"server": server}
    if path is not None:
        fields["path"] = path
    return cluster.control("calls", **fields)["calls"]


def count(cluster, path, server="master"):
    return len(master_calls(cluster, path, server))


@pytest.fixture
def fs(cluster):
    client = Zembrix(cluster.config())
    yield client
    client.close()


# ---- Lifecycle ----------------------------------------------------------------------------------


def test_connects_by_position_or_keyword_and_shows_its_master(cluster):
    for client in (Zembrix(cluster.config()), Zembrix(config=cluster.config())):
        assert repr(client) == f"Zembrix(master={cluster.master_addr})"
        assert client.exists("/")
        client.close()
        assert repr(client) == "Zembrix(<closed>)"


def test_config_must_be_a_config():
    for bad, shown in (("127.0.0.1:1", "'str' object"), (None, "'None'")):
        with pytest.raises(TypeError) as info:
            Zembrix(bad)
        assert str(info.value) == f"{shown} is not an instance of 'Config'"
        assert getattr(info.value, "__notes__", []) == ["while processing 'config'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'config'"):
        Zembrix()


def test_a_master_that_cannot_be_reached_fails_the_connect():
    config = zembrix.Config("127.0.0.1:1", properties={"zembrix.user.network.rpc.connect.timeout": "300ms"})
    with pytest.raises(ZembrixError):
        Zembrix(config)


def test_with_block_closes_and_lets_exceptions_through(cluster):
    client = Zembrix(cluster.config())
    with client as entered:
        assert entered is client
        assert entered.exists("/")
    assert repr(client) == "Zembrix(<closed>)"

    with pytest.raises(KeyError, match="inside"):
        with Zembrix(cluster.config()) as inner:
            raise KeyError("inside")
    assert repr(inner) == "Zembrix(<closed>)"
    # A closed client can still be entered; leaving it again is a no-op.
    with inner as again:
        assert again is inner


def test_closed_client(fs):
    assert fs.close() is None
    assert fs.close() is None
    assert fs.__exit__(None, None, None) is False
    calls = [
        lambda: fs.get_status("/"),
        lambda: fs.list_status("/"),
        lambda: fs.list_status_grouped("/"),
        lambda: fs.exists("/"),
        lambda: fs.mkdir("/x"),
        lambda: fs.delete("/x"),
        lambda: fs.delete_with_options("/x", DeleteOptions()),
        lambda: fs.rename("/x", "/y"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call()
    # Arguments are checked before the client's state.
    with pytest.raises(TypeError):
        fs.get_status(123)
    with pytest.raises(TypeError):
        fs.mkdir(123)


def test_exit_checks_its_exception_type_before_closing(fs):
    with pytest.raises(TypeError) as info:
        fs.__exit__(1, None, None)
    assert info.value.__notes__ == ["while processing '_exc_type'"]
    assert fs.exists("/")
    assert fs.__exit__(ValueError, ValueError("x"), None) is False
    assert repr(fs) == "Zembrix(<closed>)"


def test_weak_references_and_collection_without_close(cluster):
    client = Zembrix(cluster.config())
    ref = weakref.ref(client)
    assert ref() is client
    del client
    gc.collect()
    assert ref() is None
    # The cluster is still served to a new client: nothing of the dropped one is left in the way.
    with Zembrix(cluster.config()) as again:
        assert again.exists("/")


def test_calls_from_many_threads_share_one_client(fs, cluster):
    import concurrent.futures

    cluster.control("add_directory", path="/t")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda i: fs.exists("/t" if i % 2 else "/none"), range(64)))
    assert results == [bool(i % 2) for i in range(64)]


# ---- Refusals of the bridge ---------------------------------------------------------------------


def test_inside_a_running_event_loop_nothing_is_sent(cluster, fs):
    before = len(master_calls(cluster))

    async def refused():
        with pytest.raises(RuntimeError) as info:
            Zembrix(cluster.config())
        assert str(info.value) == IN_LOOP
        for call in (lambda: fs.get_status("/"), lambda: fs.mkdir("/loop"), fs.close):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == IN_LOOP

    asyncio.run(refused())
    assert len(master_calls(cluster)) == before
    # The refused close closed the client all the same.
    assert repr(fs) == "Zembrix(<closed>)"


def test_a_thread_of_the_loops_executor_may_block(fs):
    async def in_executor():
        return await asyncio.get_running_loop().run_in_executor(None, fs.exists, "/")

    assert asyncio.run(in_executor()) is True


def test_closed_wins_over_the_event_loop_refusal(fs):
    fs.close()

    async def inside():
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            fs.exists("/")

    asyncio.run(inside())


def test_forked_child_is_refused_and_parent_keeps_working(cluster):
    client = Zembrix(cluster.config())

    def in_child():
        nonlocal client
        lines = refusal_texts((lambda: client.exists("/"), client.close, lambda: Zembrix(cluster.config())))
        lines.append(repr(client))
        # The child's copy of the client goes without touching the parent's runtime.
        del client
        gc.collect()
        lines.append("released")
        return lines

    parent = os.getpid()
    child, got = run_in_fork(in_child)
    prefix = f"Zembrix cannot be used after fork (created in pid={parent}, now in pid={child})"
    # A new client is refused too, with a text that says what does work.
    new_client = (
        "the zembrix asio runtime was started before this process was forked and cannot be used in the "
        "child process, not even by a new client; the module works in a forked child only when the parent "
        "had not used it before the fork, and in children started with the multiprocessing start method "
        "'forkserver' or 'spawn'"
    )
    assert got == [prefix + "; reconnect in the child process", prefix, new_client, repr(client), "released"]
    assert repr(client) == f"Zembrix(master={cluster.master_addr})"
    assert client.exists("/")
    client.close()


# ---- Status and listing -------------------------------------------------------------------------


def test_status_of_files_and_directories(fs, cluster):
    cluster.control("add_file", path="/d/f", length=10, block_size=4)
    status = fs.get_status("/d/f")
    assert isinstance(status, URIStatus)
    assert (status.path, status.length, status.folder, status.completed) == ("/d/f", 10, False, True)
    assert fs.get_status("/d").folder
    assert fs.exists("/d/f") and fs.exists("/d")

    with pytest.raises(NotFound) as info:
        fs.get_status("/d/missing")
    assert str(info.value).startswith("not found: ")
    assert isinstance(info.value, ZembrixError)
    assert fs.exists("/d/missing") is False


def test_exists_reports_a_master_it_cannot_reach(cluster):
    config = cluster.config(properties={"zembrix.user.network.rpc.connect.timeout": "500ms"})
    with Zembrix(config) as fs:
        cluster.control("stop", server="master")
        started = time.monotonic()
        # Not "absent": a failure other than not-found is raised, as get_status raises it.
        for call in (lambda: fs.exists("/unseen"), lambda: fs.get_status("/unseen")):
            with pytest.raises(ZembrixError) as info:
                call()
            assert not isinstance(info.value, NotFound)
        assert time.monotonic() - started < 20
        cluster.control("restart", server="master")
        assert fs.exists("/unseen") is False


def test_the_metadata_cache_spares_the_master(fs, cluster):
    cluster.control("add_file", path="/c/f", length=1, block_size=4)
    cluster.control("clear_calls", server="master")
    fs.get_status("/c/f")
    fs.get_status("/c/f")
    assert fs.exists("/c/f")
    assert count(cluster, GET_STATUS) == 1  # one miss, then two hits

    first = [s.path for s in fs.list_status("/c")]
    assert [s.path for s in fs.list_status("/c")] == first == ["/c/f"]
    assert count(cluster, LIST_STATUS) == 1

    # A new directory drops the parent's listing; its own status is asked anew.
    fs.mkdir("/c/sub")
    assert sorted(s.path for s in fs.list_status("/c")) == ["/c/f", "/c/sub"]
    assert count(cluster, LIST_STATUS) == 2

    # A recursive listing always asks the Master: one call per directory.
    fs.list_status("/c", recursive=True)
    assert count(cluster, LIST_STATUS) == 4


def test_recursive_listing_is_breadth_first(fs, cluster):
    for path in ("/a/x", "/a/b/y", "/a/c/z"):
        cluster.control("add_file", path=path, length=1, block_size=4)
    top = [s.path for s in fs.list_status("/a")]
    assert sorted(top) == ["/a/b", "/a/c", "/a/x"]
    below = {"/a/b": ["/a/b/y"], "/a/c": ["/a/c/z"], "/a/x": []}
    expected = top + [p for d in top for p in below[d]]
    assert [s.path for s in fs.list_status("/a", recursive=True)] == expected

    grouped = fs.list_status_grouped("/a", recursive=True)
    assert isinstance(grouped, URIStatusList)
    assert [s.path for s in grouped] == expected


def test_grouped_listing_is_the_same_listing(fs, cluster):
    cluster.control("add_file", path="/g/one", length=1, block_size=4)
    cluster.control("add_directory", path="/g/two")
    cluster.control("add_directory", path="/empty")
    plain = fs.list_status("/g")
    grouped = fs.list_status_grouped("/g")
    assert type(plain) is list and type(grouped) is URIStatusList
    assert len(grouped) == len(plain) == 2
    assert list(grouped) == plain
    assert fs.list_status("/empty") == []
    empty = fs.list_status_grouped("/empty")
    assert len(empty) == 0 and not empty
    with pytest.raises(NotFound):
        fs.list_status("/nowhere")


# ---- Namespace changes --------------------------------------------------------------------------


def test_mkdir_rename_delete(fs, cluster):
    fs.mkdir("/n")
    assert fs.mkdir("/n") is None  # an existing directory is no error
    fs.mkdir("/n/deep/er", recursive=True)
    assert fs.get_status("/n/deep/er").folder

    cluster.control("add_file", path="/n/f", length=3, block_size=4)
    assert fs.exists("/n/f")  # cached from here on
    cluster.control("clear_calls", server="master")
    assert fs.rename("/n/f", "/n/g") is None
    # Both names are asked anew after the rename.
    assert fs.exists("/n/f") is False
    assert fs.exists("/n/g") is True
    assert count(cluster, GET_STATUS) == 2

    with pytest.raises(DirectoryNotEmpty) as info:
        fs.delete("/n")
    assert str(info.value).startswith("directory is not empty: ")
    assert fs.exists("/n")
    fs.delete("/n/g")
    assert not fs.exists("/n/g")
    fs.delete_with_options("/n", DeleteOptions(recursive=True))
    assert not fs.exists("/n")
    with pytest.raises(NotFound):
        fs.rename("/n", "/m")


def fields(data):
    """The fields of one protobuf message: {number: [value, ...]} (varints as int, the rest as bytes)."""
    out, i = {}, 0

    def varint():
        nonlocal i
        value = shift = 0
        while True:
            b = data[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    while i < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            value = varint()
        elif wire == 2:
            n = varint()
            value, i = data[i : i + n], i + n
        else:
            raise AssertionError(f"unexpected wire type {wire}")
        out.setdefault(number, []).append(value)
    return out


def remove_flags(request_hex):
    """(recursive, unchecked, zembrix_only) of a Remove request; each flag is sent explicitly."""
    request = fields(bytes.fromhex(request_hex))
    options = fields(request[2][0])
    return (options[1], options[3], options[2])


def test_delete_sends_its_flags(fs, cluster):
    for path in ("/p0", "/p1", "/p2", "/p3"):
        fs.mkdir(path)
    cluster.control("clear_calls", server="master")
    fs.delete("/p0")
    fs.delete("/p1", recursive=True)
    fs.delete_with_options("/p2", DeleteOptions(recursive=True))
    fs.delete("/p3", recursive=True, unchecked=False, zembrix_only=True)
    sent = [remove_flags(c["requests"][0]) for c in master_calls(cluster, REMOVE)]
    assert sent == [([0], [1], [0]), ([1], [1], [0]), ([1], [1], [0]), ([1], [0], [1])]


def test_bad_input_is_refused_before_anything_is_sent(fs, cluster):
    cluster.control("clear_calls", server="master")
    cases = [
        (lambda: fs.get_status(123), TypeError, "path"),
        (lambda: fs.get_status(None), TypeError, "path"),
        (lambda: fs.get_status(b"/"), TypeError, "path"),
        (lambda: fs.exists(pathlib.PurePosixPath("/")), TypeError, "path"),
        (lambda: fs.list_status("/", recursive=1), TypeError, "recursive"),
        (lambda: fs.list_status_grouped("/", recursive=None), TypeError, "recursive"),
        (lambda: fs.mkdir("/a", recursive="yes"), TypeError, "recursive"),
        (lambda: fs.delete("/a", unchecked=0), TypeError, "unchecked"),
        (lambda: fs.delete_with_options("/a", None), TypeError, "options"),
        (lambda: fs.delete_with_options("/a", {"recursive": True}), TypeError, "options"),
        (lambda: fs.rename("/a", 5), TypeError, "dst"),
        (lambda: fs.get_status("/\ud800"), UnicodeEncodeError, "path"),
    ]
    for call, cls, name in cases:
        with pytest.raises(cls) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"], info.value
    binding = [
        (lambda: fs.mkdir("/a", True), "Zembrix.mkdir() takes 1 positional arguments but 2 were given"),
        (lambda: fs.list_status("/a", True), "Zembrix.list_status() takes 1 positional arguments but 2 were given"),
        (lambda: fs.delete_with_options("/a"), "Zembrix.delete_with_options() missing 1 required positional argument: 'options'"),
        (lambda: fs.rename(src="/a"), "Zembrix.rename() missing 1 required positional argument: 'dst'"),
        (lambda: fs.exists("/", path="/"), "Zembrix.exists() got multiple values for argument 'path'"),
        (lambda: fs.get_status("/", follow=True), "Zembrix.get_status() got an unexpected keyword argument 'follow'"),
    ]
    for call, text in binding:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    assert master_calls(cluster) == []


def test_signatures_are_introspectable():
    import inspect

    assert str(inspect.signature(Zembrix)) == "(config)"
    assert str(inspect.signature(Zembrix.delete)) == "(self, /, path, *, recursive=False, unchecked=True, zembrix_only=False)"
    assert str(inspect.signature(Zembrix.list_status_grouped)) == "(self, /, path, *, recursive=False)"
    with pytest.raises(TypeError):
        type("Sub", (Zembrix,), {})


LOST_CREATIONS = {
    "mkdir": ("mkdir", lambda path: (path,)),
    "batch_create_dir": ("batch_create_dir", lambda path: ([path],)),
    "AsyncZembrix.mkdir": ("mkdir", lambda path: (path,)),
}


@pytest.mark.parametrize("name", LOST_CREATIONS)
def test_a_directory_creation_whose_answer_was_lost_is_not_hidden_by_the_cache(cluster, name):
    """The Master holds CreateDirectory until the client gives up (its time limit), then makes the
    directory all the same: what the client cached before (the path's absence, the parent's
    listing) must not hide it."""
    config = cluster.config(properties={"zembrix.user.network.rpc.timeout": "700ms"})
    if name.startswith("AsyncZembrix."):
        loop = asyncio.new_event_loop()

        async def connect():
            return await zembrix.AsyncZembrix.connect(config)

        async def call_async(method, *args):
            return await getattr(client, method)(*args)

        client = loop.run_until_complete(connect())
        call = lambda method, *args: loop.run_until_complete(call_async(method, *args))
    else:
        loop, client = None, Zembrix(config)
        call = lambda method, *args: getattr(client, method)(*args)
    method, arguments = LOST_CREATIONS[name]
    cluster.control("add_directory", path="/lost")
    try:
        assert not call("exists", "/lost/d") and len(call("list_status", "/lost")) == 0
        cluster.control("hang", server="master", path=SERVICE + "CreateDirectory", times=3, then_handle=True)
        with pytest.raises(ZembrixError, match="Deadline Exceeded"):
            call(method, *arguments("/lost/d"))
        assert cluster.control("wait_calls", server="master", path=SERVICE + "CreateDirectory", count=1)["reached"]
        assert cluster.control("file", path="/lost/d")["file"] is not None
        assert call("exists", "/lost/d")
        assert [s.path for s in call("list_status", "/lost")] == ["/lost/d"]
    finally:
        call("close")
        if loop is not None:
            loop.close()


# ---- Several Masters ----------------------------------------------------------------------------


def test_operations_follow_the_primary_master(ha_cluster):
    with Zembrix(ha_cluster.config()) as fs:
        fs.mkdir("/ha")
        for primary in (1, 2, 0):
            ha_cluster.control("primary", master=primary)
            name = f"/ha/after{primary}"
            fs.mkdir(name)
            assert fs.get_status(name).folder
            assert name in [s.path for s in fs.list_status("/ha")]
        fs.rename("/ha/after1", "/ha/moved")
        fs.delete("/ha", recursive=True)
        assert not fs.exists("/ha")
        # Each Master served some of the work.
        for i in range(3):
            assert master_calls(ha_cluster, server=f"master{i}")


# ---- Ctrl-C -------------------------------------------------------------------------------------

SIGINT_CHILD = """
import sys, time
import zembrix
config = zembrix.Config(sys.argv[1], properties={"zembrix.user.network.rpc.timeout": "60s"})
fs = zembrix.Zembrix(config)
print("ready", flush=True)
try:
    fs.get_status("/held")
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.readline()  # the test has released the Master
print("exists" if fs.exists("/") else "missing", flush=True)
fs.close()
"""


def test_ctrl_c_interrupts_a_held_call_and_the_client_stays_usable(cluster):
    cluster.control("hang", server="master", path=GET_STATUS)
    child = subprocess.Popen(
        [sys.executable, "-c", SIGINT_CHILD, cluster.master_addr],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        held = cluster.control("wait_calls", server="master", path=GET_STATUS, count=1, started=True,
                               timeout_ms=30000)
        assert held["reached"], "the held call never reached the Master"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "interrupted\n"
        assert time.monotonic() - sent < 1.0
        cluster.control("clear_scripts", server="master")
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline() == "exists\n"
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
