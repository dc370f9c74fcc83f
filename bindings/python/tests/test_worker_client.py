"""Block-direct reads against the test cluster program: `positioned_read` and
`acquire_worker_for_block` of both clients, and the `WorkerClient` / `AsyncWorkerClient` classes.
What was sent is read from the Worker's own call record: the under-storage options, the channel a
read used, the authentication exchanges."""

import asyncio
import re
import sys
import threading
import warnings
import weakref

import pytest

from cluster import READ_BLOCK_PATH, master_path
from payloads import MIB
from forking import refusal_texts, run_in_fork
from test_zembrix import fields
from zembrix import AsyncWorkerClient, AsyncZembrix, Config, WorkerClient, WriteType, Zembrix
from zembrix.exceptions import AuthenticationFailed, NotFound, RpcError

SASL_PATH = "/com.vantel.lum.zembrix.grpc.sasl.SaslAuthenticationService/authenticate"
DEPRECATED = "connect_simple is deprecated — use connect() with proper Config for production use"


def calls(cluster, server, path):
    return cluster.control("calls", server=server, path=path)["calls"]


def channel_ids(cluster, server="worker0"):
    return [c["metadata"]["channel-id"][0] for c in calls(cluster, server, READ_BLOCK_PATH)]


@pytest.fixture
def fs(cluster):
    client = Zembrix(cluster.config())
    yield client
    client.close()


@pytest.fixture
def short_file(cluster, fs):
    """10 bytes in blocks of 8 on worker0: the second block holds 2 bytes."""
    cluster.control("add_file", path="/short", length=10, block_size=8, workers=["worker0"])
    return fs.read_file("/short")


def fill_pool(fs):
    """Connects every slot of the pool to worker0, so later reads open no channel of their own."""
    for _ in range(8):
        fs.positioned_read("/short")


# ---- positioned_read ----------------------------------------------------------------------------


def test_positioned_read_of_a_short_last_block(cluster, fs, short_file):
    data = short_file
    cases = [
        (dict(), data[:8]),
        (dict(block_index=1), data[8:]),  # -1: only what the block holds
        (dict(block_index=1, length=100), data[8:]),
        (dict(block_index=0, offset=3, length=4), data[3:7]),
        (dict(block_index=1, offset=1, chunk_size=1), data[9:]),
    ]
    for kwargs, expected in cases:
        assert fs.positioned_read("/short", **kwargs) == expected, kwargs
    with pytest.raises(ValueError, match=r"^offset=2 >= actual_block_length=2$"):
        fs.positioned_read("/short", block_index=1, offset=2)
    with pytest.raises(ValueError, match=r"^block_index=2 out of range \(file /short has 2 block\(s\)\)$"):
        fs.positioned_read("/short", block_index=2)
    with pytest.raises(OverflowError):
        fs.positioned_read("/short", block_index=-1)


def test_positioned_read_refusals_come_first(cluster, fs, short_file):
    cases = [
        (dict(offset=-1, chunk_size=0), "^offset must be non-negative$"),
        (dict(length=-2), r"^length must be -1 \(read to end of block\) or non-negative, got -2$"),
        (dict(chunk_size=0), "^chunk_size must be positive$"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            fs.positioned_read("/short", **kwargs)
    fs.close()
    with pytest.raises(ValueError, match="^offset must be non-negative$"):
        fs.positioned_read("/short", offset=-1)  # before the closed client is looked at
    with pytest.raises(RuntimeError, match="closed"):
        fs.positioned_read("/short")


def test_length_zero_makes_no_worker_call(cluster, fs, short_file):
    cluster.control("clear_calls", server="worker0")
    assert fs.positioned_read("/short", length=0) == b""
    assert calls(cluster, "worker0", READ_BLOCK_PATH) == []
    with pytest.raises(NotFound):
        fs.positioned_read("/missing", length=0)
    cluster.control("add_directory", path="/dir")
    with pytest.raises(ValueError, match=r"^path /dir has no blocks \(empty file or directory\)$"):
        fs.positioned_read("/dir")


def test_positioned_read_sends_the_under_storage_options(cluster, fs):
    data = (bytes(range(250)) * 8400)[: 2 * MIB + 1000]
    fs.write_file("/ufs", data, write_type=WriteType.Through, block_size_bytes=MIB)
    status = fs.get_status("/ufs")
    for i in range(3):
        cluster.control("clear_calls", server=f"worker{i}")
    assert fs.positioned_read("/ufs", block_index=2, offset=5, length=10) == data[2 * MIB + 5 : 2 * MIB + 15]
    (call,) = [c for i in range(3) for c in calls(cluster, f"worker{i}", READ_BLOCK_PATH)]
    request = fields(bytes.fromhex(call["requests"][0]))
    assert request[1] == [status.block_ids[2]] and request[2] == [5] and request[3] == [10]
    options = fields(request[5][0])
    assert options[1] == [status.ufs_path.encode()]
    assert options[2] == [2 * MIB]  # the block's start in the file
    assert options[3] == [1000]  # the short last block's length
    assert options[4] == [8]
    assert options[9] == [len(data)]


@pytest.mark.parametrize("failures,succeeds", [(1, True), (2, False)])
def test_an_unauthenticated_read_reconnects_once_and_retries_once(cluster, fs, short_file, failures, succeeds):
    fill_pool(fs)
    cluster.control("clear_calls", server="worker0")
    cluster.control("fail", server="worker0", path=READ_BLOCK_PATH, code=16, message="who", times=failures)
    if succeeds:
        assert fs.positioned_read("/short") == short_file[:8]
    else:
        with pytest.raises(AuthenticationFailed):
            fs.positioned_read("/short")
    assert len(calls(cluster, "worker0", READ_BLOCK_PATH)) == 2
    assert len(calls(cluster, "worker0", SASL_PATH)) == 1  # the one reconnect


def test_a_transport_failure_is_not_retried(cluster, fs, short_file):
    fill_pool(fs)
    cluster.control("clear_calls", server="worker0")
    cluster.control("fail", server="worker0", path=READ_BLOCK_PATH, code=14, message="down", times=1)
    with pytest.raises(RpcError):
        fs.positioned_read("/short")
    assert len(calls(cluster, "worker0", READ_BLOCK_PATH)) == 1


def test_both_clients_answer_alike(cluster, fs, short_file):
    bad = [dict(block_index=1, offset=2), dict(block_index=9)]
    expected = fs.positioned_read("/short", block_index=1)
    texts = []
    for kwargs in bad:
        with pytest.raises(ValueError) as s:
            fs.positioned_read("/short", **kwargs)
        texts.append(str(s.value))

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        assert await afs.positioned_read("/short", block_index=1) == expected
        for kwargs, text in zip(bad, texts):
            with pytest.raises(ValueError) as a:
                await afs.positioned_read("/short", **kwargs)
            assert str(a.value) == text
        with pytest.raises(RuntimeError, match="asyncio event loop"):
            fs.positioned_read("/short")
        await afs.close()

    asyncio.run(main())


# ---- acquire_worker_for_block -------------------------------------------------------------------


def test_an_acquired_client_shares_the_pooled_channel(cluster, fs, short_file):
    block = fs.get_status("/short").block_ids[0]
    fill_pool(fs)
    pooled = set(channel_ids(cluster))
    handshakes = len(calls(cluster, "worker0", SASL_PATH))
    acquired = fs.acquire_worker_for_block(block, "/short")
    assert isinstance(acquired, AsyncWorkerClient)
    assert acquired.addr == cluster.workers[0] and repr(acquired) == f"AsyncWorkerClient(addr={acquired.addr})"

    async def use():
        assert await acquired.read_block_positioned(block, 1, 3) == short_file[1:4]
        await acquired.close()
        with pytest.raises(RuntimeError, match="^AsyncWorkerClient is closed$"):
            await acquired.read_block_positioned(block, 0, 1)
        assert await acquired.read_block_positioned(block, 0, 0) == b""

    asyncio.run(use())
    assert channel_ids(cluster)[-1] in pooled
    # Its close left the pool's connections alone: later reads use them, with no new handshake.
    for _ in range(8):
        assert fs.positioned_read("/short") == short_file[:8]
    assert set(channel_ids(cluster)) == pooled
    assert len(calls(cluster, "worker0", SASL_PATH)) == handshakes


def test_acquire_without_a_path_asks_no_status(cluster, fs, short_file):
    block = fs.get_status("/short").block_ids[0]
    cluster.control("clear_calls", server="master")

    async def main():
        afs = await AsyncZembrix.connect(cluster.config())
        c = await afs.acquire_worker_for_block(block)
        assert isinstance(c, AsyncWorkerClient) and c.addr in cluster.workers
        await c.close()
        await afs.close()

    asyncio.run(main())
    recorded = cluster.control("calls", server="master")["calls"]
    assert not [c for c in recorded if c["path"].endswith("/GetStatus")]


# ---- WorkerClient and AsyncWorkerClient ---------------------------------------------------------


@pytest.mark.parametrize("auth", ["SIMPLE", "NOSASL"])
def test_worker_client_with_and_without_sasl(cluster, fs, short_file, auth):
    block = fs.get_status("/short").block_ids[0]
    cluster.control("clear_calls", server="worker0")
    config = Config(cluster.master_addr, properties={"zembrix.security.authentication.type": auth})
    with WorkerClient.connect(cluster.workers[0], config) as c:
        assert repr(c) == f"WorkerClient(addr={cluster.workers[0]})"
        assert c.read_block_positioned(block, 2, 5) == short_file[2:7]
        assert c.read_block_positioned(block, 0, 0) == b""
    assert len(calls(cluster, "worker0", SASL_PATH)) == (1 if auth == "SIMPLE" else 0)
    with pytest.raises(RuntimeError, match="^WorkerClient is closed$"):
        c.read_block_positioned(block, 0, 1)
    assert c.read_block_positioned(block, 0, 0) == b""  # no I/O, no closed test
    assert c.close() is None


def test_worker_client_refusals():
    with pytest.raises(TypeError):
        WorkerClient()
    with pytest.raises(TypeError):
        WorkerClient.connect("", object())  # every argument converted before any value test
    with pytest.raises(ValueError, match="^WorkerClient.connect: addr must not be empty$"):
        WorkerClient.connect("", Config("m:1"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^WorkerClient.connect_simple: addr must not be empty$"):
            WorkerClient.connect_simple("")  # no warning before the address test
        with pytest.raises(DeprecationWarning):
            WorkerClient.connect_simple("127.0.0.1:1")  # a warning turned into an error ends the call
    with pytest.raises(OverflowError):
        WorkerClient.connect_simple("127.0.0.1:1", -1)


def test_connect_simple_warns_and_reads(cluster, fs, short_file):
    block = fs.get_status("/short").block_ids[0]
    with pytest.warns(DeprecationWarning, match="^connect_simple is deprecated"):
        c = WorkerClient.connect_simple(cluster.workers[0])
    assert c.read_block_positioned(block, 0, 8) == short_file[:8]
    for args, message in [
        ((block, -1, -1, 0), "^offset must be non-negative$"),
        ((block, 0, -1), "^length must be non-negative$"),
        ((block, 0, 0, 0), "^chunk_size must be positive$"),
    ]:
        with pytest.raises(ValueError, match=message):
            c.read_block_positioned(*args)
    c.close()


def test_a_slow_blocking_read_lets_other_threads_run(cluster, fs, short_file):
    block = fs.get_status("/short").block_ids[0]
    c = WorkerClient.connect(cluster.workers[0], cluster.config())
    cluster.control("hang", server="worker0", path=READ_BLOCK_PATH)
    outcome = []

    def read():
        try:
            outcome.append(c.read_block_positioned(block, 0, 8))
        except Exception as e:
            outcome.append(e)

    t = threading.Thread(target=read)
    t.start()
    # This thread runs Python and talks to the cluster while the read is held in the Worker.
    assert cluster.control("wait_calls", server="worker0", path=READ_BLOCK_PATH, count=1, started=True)["reached"]
    assert t.is_alive() and outcome == []
    cluster.control("stop", server="worker0")
    t.join(timeout=30)
    assert not t.is_alive() and len(outcome) == 1 and isinstance(outcome[0], Exception)


def test_worker_client_blocks_inside_an_event_loop(cluster, fs, short_file):
    block = fs.get_status("/short").block_ids[0]

    async def main():
        # Every blocking method runs on the loop's thread, which waits for it; nothing is refused.
        c = WorkerClient.connect(cluster.workers[0], cluster.config())
        assert c.read_block_positioned(block, 1, 4) == short_file[1:5]
        with pytest.warns(DeprecationWarning):
            simple = WorkerClient.connect_simple(cluster.workers[0])
        with simple:
            assert simple.read_block_positioned(block, 0, 2) == short_file[:2]
        assert c.close() is None
        with pytest.raises(RuntimeError, match="^WorkerClient is closed$"):
            c.read_block_positioned(block, 0, 1)
        # The client's own blocking methods still refuse inside the loop.
        with pytest.raises(RuntimeError, match="asyncio event loop"):
            fs.read_file("/short")

    asyncio.run(main())


def test_worker_client_on_a_runtime_thread_is_refused(cluster, monkeypatch):
    # The blocking wait would hold a thread of the runtime that runs the operation: refused. Python
    # code reaches a runtime thread when the bridge lets go of the last reference to a future whose
    # loop was closed before the result arrived; a weak reference's callback then runs there.
    get_status = master_path("GetStatus")
    unraisable = []
    # Only the text is kept: the traceback would keep the future alive.
    monkeypatch.setattr(sys, "unraisablehook", lambda hook: unraisable.append(str(hook.exc_value)))
    outcome = []
    ran = threading.Event()

    def on_release(_):
        outcome.append(threading.get_ident())
        try:
            WorkerClient.connect(cluster.workers[0], cluster.config())
            outcome.append("not refused")
        except RuntimeError as e:
            outcome.append(str(e))
        finally:
            ran.set()

    async def start():
        afs = await AsyncZembrix.connect(cluster.config())
        cluster.control("hang", server="master", path=get_status)
        return afs, weakref.ref(afs.get_status("/held"), on_release)

    loop = asyncio.new_event_loop()
    afs, ref = loop.run_until_complete(start())
    assert cluster.control("wait_calls", server="master", path=get_status, count=1, started=True)["reached"]
    loop.close()
    assert ref() is not None  # held by the bridge alone
    # The held call fails and its retry is answered; its loop is gone by then.
    cluster.control("clear_scripts", server="master")
    cluster.control("stop", server="master")
    cluster.control("restart", server="master")
    assert ran.wait(60), unraisable
    assert outcome[0] != threading.get_ident()
    assert outcome[1] == ("WorkerClient methods cannot be invoked from inside a asio runtime; use "
                          "`AsyncWorkerClient` from your async code instead")
    assert unraisable == ["Event loop is closed"]


def test_async_worker_client(cluster, fs, short_file):
    block = fs.get_status("/short").block_ids[0]

    async def main():
        with pytest.warns(DeprecationWarning, match=re.escape(DEPRECATED)):
            simple = await AsyncWorkerClient.connect_simple(cluster.workers[0], 5000)
        async with simple as entered:
            assert entered is simple
            assert await simple.read_block_positioned(block, 4, 4) == short_file[4:8]
        pending = simple.read_block_positioned(block, 0, 1)  # created after the close
        with pytest.raises(RuntimeError, match="^AsyncWorkerClient is closed$"):
            await pending
        assert await simple.close() is None

        c = await AsyncWorkerClient.connect(cluster.workers[0], cluster.config())
        with pytest.raises(KeyError):
            async with c:
                raise KeyError()
        with pytest.raises(RuntimeError, match="closed"):
            await c.read_block_positioned(block, 0, 1)
        with pytest.raises(ValueError, match="^AsyncWorkerClient.connect: addr must not be empty$"):
            AsyncWorkerClient.connect("", cluster.config())

    asyncio.run(main())
    # Length 0 still needs a running loop.
    c = Zembrix(cluster.config()).acquire_worker_for_block(block, "/short")
    with pytest.raises(RuntimeError):
        c.read_block_positioned(block, 0, 0)
    with pytest.raises(ValueError, match="^chunk_size must be positive$"):
        c.read_block_positioned(block, 0, 0, 0)  # the chunk size is checked before the shortcut


def test_every_stream_and_worker_object_refuses_use_after_fork(cluster, fs, short_file):
    block = fs.get_status("/short").block_ids[0]
    reader = fs.open_file("/short")
    reader.read(1)  # parks the rest: even a read served from memory is refused
    writer = fs.create_file("/forked")
    worker = WorkerClient.connect(cluster.workers[0], cluster.config())
    acquired = fs.acquire_worker_for_block(block, "/short")

    def child():
        return refusal_texts((
            lambda: reader.read(1),
            reader.tell,
            lambda: writer.write(b"x"),
            writer.close,
            lambda: worker.read_block_positioned(block, 0, 1),
            acquired.close,
        ))

    pid, texts = run_in_fork(child)
    assert len(texts) == 6
    for text in texts:
        assert "cannot be used after fork" in text and f"now in pid={pid}" in text
    # The parent's objects are untouched.
    assert reader.read() == short_file[1:]
    writer.write(b"abc")
    writer.close()
    assert fs.read_file("/forked") == b"abc"
    assert worker.read_block_positioned(block, 0, 2) == short_file[:2]
