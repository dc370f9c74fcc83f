"""`Zembrix.read_file`, `read_range` and `write_file` against the test cluster program: files
written with every write type read back byte for byte, ranges around block boundaries and the
end of the file, the forms `data` may take, and every refusal with its class and text.

What reached the Master is read from its own call record, so "nothing was sent" is checked on the
server side."""

import array
import asyncio
import sys
import threading
import time

import pytest

from cluster import READ_BLOCK_PATH, Cluster, master_path
from payloads import MIB, payload
from test_zembrix import fields
from zembrix import WriteType, Zembrix
from zembrix.exceptions import (
    AlreadyExists,
    FileIncomplete,
    InvalidArgument,
    IsADirectory,
    NoWorkerAvailable,
    NotFound,
    RpcError,
    ZembrixError,
)

CREATE_FILE = master_path("CreateFile")
CLOSED = "Zembrix is closed"
IN_LOOP = (
    "Zembrix sync methods cannot be invoked from inside an asyncio event loop; use `AsyncZembrix` and "
    "`await` instead"
)
NOT_BYTES_LIKE = "`data` must be a bytes-like object (bytes, bytearray, memoryview)"
STR_REFUSED = (
    "`data` must be a bytes-like object (bytes, bytearray, memoryview); got str. Encode it explicitly with "
    '`s.encode("utf-8")` first.'
)


def master_calls(cluster, path):
    return cluster.control("calls", server="master", path=path)["calls"]


def create_options(call):
    """The options of one CreateFile request: {field number: [values]}."""
    return fields(fields(bytes.fromhex(call["requests"][0]))[2][0])


@pytest.fixture(scope="module")
def shared():
    """One cluster and one client for the tests that only write and read their own paths."""
    cluster = Cluster()
    client = Zembrix(cluster.config())
    yield cluster, client
    client.close()
    assert cluster.stop() == 0


@pytest.fixture
def fs(cluster):
    client = Zembrix(cluster.config())
    yield client
    client.close()


# ---- Round trips --------------------------------------------------------------------------------

BLOCK = 256 * 1024
# Three and a half blocks: the last one short, and not a whole number of chunks either.
LENGTH = 3 * BLOCK + BLOCK // 2 + 17

# Every write type and none (the cluster chooses); Through files are read back from the UFS.
WRITE_TYPES = [
    (None, None),
    (WriteType.MustCache, 1),
    (WriteType.TryCache, 2),
    (WriteType.CacheThrough, 3),
    (WriteType.Through, 4),
    (WriteType.AsyncThrough, 5),
]


@pytest.mark.parametrize("write_type,wire", WRITE_TYPES, ids=lambda v: str(v))
def test_multi_block_file_reads_back_for_every_write_type(shared, write_type, wire):
    cluster, fs = shared
    path = f"/round/{write_type}"
    data = payload(LENGTH, seed=wire or 0)
    cluster.control("clear_calls", server="master")
    assert fs.write_file(path, data, write_type=write_type, block_size_bytes=BLOCK, recursive=True) == LENGTH

    (create,) = master_calls(cluster, CREATE_FILE)
    options = create_options(create)
    assert options.get(4) == ([wire] if wire else None)
    assert options[1] == [BLOCK] and options[2] == [1]
    status = fs.get_status(path)
    assert (status.length, status.completed, status.block_size_bytes) == (LENGTH, True, BLOCK)
    assert status.block_count() == 4

    assert fs.read_file(path) == data
    ranges = [
        (0, BLOCK),  # exactly the first block
        (BLOCK - 1, 2),  # across the first boundary
        (BLOCK, BLOCK),  # exactly the second block
        (BLOCK - 5, 2 * BLOCK + 10),  # three blocks, both ends inside a block
        (3 * BLOCK, LENGTH),  # the short last block, asked for more than the file has
        (LENGTH - 1, 1),  # the last byte
        (LENGTH - 3, 100),  # past the end: only what exists
        (LENGTH, 5),  # at the end: empty
        (LENGTH + 100, 5),  # past the end: empty
        (17, 0),  # nothing asked
        (5, 2**63 - 1),  # an end past the signed 64-bit range
        (2**63 - 1, 2**63 - 1),
    ]
    for offset, length in ranges:
        assert fs.read_range(path, offset, length) == data[offset : offset + length], (offset, length)


def test_empty_file_is_created_completed_and_reads_as_empty(shared):
    cluster, fs = shared
    assert fs.write_file("/empty", b"") == 0
    status = fs.get_status("/empty")
    assert (status.length, status.completed) == (0, True)
    assert fs.read_file("/empty") == b""
    assert fs.read_range("/empty", 0, 10) == b""
    assert fs.read_range("/empty", 5, 0) == b""


def test_block_size_absent_or_zero_is_the_configured_one(cluster_factory):
    cluster = cluster_factory()
    with Zembrix(cluster.config(properties={"zembrix.user.block.size.bytes.default": "1048576"})) as fs:
        data = payload(1048576 + 3)
        for path, size in (("/none", None), ("/zero", 0)):
            assert fs.write_file(path, data, block_size_bytes=size) == len(data)
            status = fs.get_status(path)
            assert (status.block_size_bytes, status.block_count()) == (1048576, 2)
            assert fs.read_file(path) == data


def test_recursive_creates_missing_parents_only_when_asked(fs):
    with pytest.raises(ZembrixError):
        fs.write_file("/a/b/c", b"x")
    assert not fs.exists("/a")
    assert fs.write_file("/a/b/c", b"x", recursive=True) == 1
    assert fs.read_file("/a/b/c") == b"x"
    assert fs.get_status("/a/b").folder


def test_an_existing_path_is_not_overwritten(fs):
    fs.write_file("/f", b"first")
    with pytest.raises(AlreadyExists):
        fs.write_file("/f", b"second")
    assert fs.read_file("/f") == b"first"


def test_the_interpreter_lock_is_free_while_a_read_waits(cluster, fs):
    cluster.control("add_file", path="/held", length=100, block_size=100, workers=["worker0"])
    cluster.control("hang", server="worker0", path=READ_BLOCK_PATH)
    outcome = []

    def read():
        try:
            outcome.append(fs.read_file("/held"))
        except ZembrixError as e:
            outcome.append(e)

    reader = threading.Thread(target=read)
    reader.start()
    # This thread runs Python (and talks to the cluster) while the read is held in the Worker.
    held = cluster.control("wait_calls", server="worker0", path=READ_BLOCK_PATH, count=1, started=True)
    assert held["reached"]
    assert reader.is_alive() and outcome == []
    cluster.control("stop", server="worker0")
    reader.join(timeout=30)
    assert not reader.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], ZembrixError)


# ---- The forms of `data` ------------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Bytes(bytes):
    pass


class ByteArray(bytearray):
    pass


class Text(str):
    pass


class Items:
    """A sequence that reports `length` but has `items`; `fail` is raised at index `fail_at`."""

    def __init__(self, items, length=None, fail=None, fail_at=None):
        self.items, self.length, self.fail, self.fail_at = items, length, fail, fail_at

    def __len__(self):
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise self.fail
        return self.items[i]


def refused(message=NOT_BYTES_LIKE):
    return (TypeError, message)


BYTE_FORMS = [
    ("bytes", b"\x00\xffab", b"\x00\xffab"),
    ("bytes subclass", Bytes(b"sub"), b"sub"),
    ("bytearray", bytearray(b"xyz"), b"xyz"),
    ("bytearray subclass", ByteArray(b"xy"), b"xy"),
    ("memoryview of bytes", memoryview(b"abc"), b"abc"),
    ("memoryview with a stride", memoryview(b"abcdef")[::2], b"ace"),
    ("memoryview of wider items", memoryview(array.array("H", [1, 2])), b"\x01\x02"),
    ("memoryview of an item above 255", memoryview(array.array("H", [1, 300])), refused()),
    ("memoryview of signed bytes", memoryview(array.array("b", [1, -1])), refused()),
    ("memoryview of chars", memoryview(b"ab").cast("c"), refused()),
    ("memoryview of two dimensions", memoryview(bytearray(4)).cast("B", (2, 2)), refused()),
    ("array of bytes", array.array("B", [0, 7, 255]), b"\x00\x07\xff"),
    ("array of wider items", array.array("I", [1, 255]), b"\x01\xff"),
    ("array of an item above 255", array.array("I", [256]), refused()),
    ("list", [65, 66], b"AB"),
    ("empty list", [], b""),
    ("tuple of bools and __index__ objects", (True, False, Index(200)), b"\x01\x00\xc8"),
    ("range", range(3), b"\x00\x01\x02"),
    ("a length that lies only sizes the buffer", Items([97, 98], length=10**9), b"ab"),
    ("list with 256", [1, 256], refused()),
    ("list with -1", [-1], refused()),
    ("list with a float", [1.5], refused()),
    ("list with a huge integer", [2**70], refused()),
    ("list with bytes", [b"a"], refused()),
    ("the integer 256", 256, refused()),
    ("the integer -1", -1, refused()),
    ("None", None, refused()),
    ("dict", {0: 65}, refused()),
    ("set", {65}, refused()),
    ("iterator (not a sequence)", iter([65]), refused()),
    ("a sequence that fails midway", Items([1, 2], fail=ValueError("boom"), fail_at=1), refused()),
    ("str", "AB", refused(STR_REFUSED)),
    ("str subclass", Text("AB"), refused(STR_REFUSED)),
    ("empty str", "", refused(STR_REFUSED)),
    ("an interrupt while iterating", Items([1, 2], fail=KeyboardInterrupt(), fail_at=1), (KeyboardInterrupt, "")),
]


@pytest.mark.parametrize("data,expected", [c[1:] for c in BYTE_FORMS], ids=[c[0] for c in BYTE_FORMS])
def test_data_forms(shared, data, expected, request):
    cluster, fs = shared
    path = "/forms/" + request.node.callspec.id.replace(" ", "_")
    if isinstance(expected, bytes):
        assert fs.write_file(path, data, recursive=True) == len(expected)
        assert fs.read_file(path) == expected
        return
    cls, message = expected
    cluster.control("clear_calls", server="master")
    with pytest.raises(cls) as info:
        fs.write_file(path, data, recursive=True)
    assert type(info.value) is cls and str(info.value) == message
    # The note of every argument conversion; the underlying error is dropped, not chained.
    assert info.value.__notes__ == ["while processing 'data'"]
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert master_calls(cluster, CREATE_FILE) == []


def test_large_buffers_are_written_and_read_exactly(shared):
    """Above a few MiB the copies take another road (without the interpreter lock, where that is
    safe); every form must still come out byte for byte."""
    _, fs = shared
    data = payload(5 * MIB + 5, seed=7)
    forms = (data, bytearray(data), memoryview(data), array.array("B", data))
    for i, form in enumerate(forms):
        path = f"/large/{i}"
        assert fs.write_file(path, form, block_size_bytes=MIB, recursive=True) == len(data)
        assert fs.read_file(path) == data
    assert fs.read_range("/large/0", MIB - 3, 4 * MIB + 1) == data[MIB - 3 : 5 * MIB - 2]


def test_a_large_bytes_object_is_written_in_place_and_let_go_afterwards(shared):
    """A large `bytes` argument, or a read-only view over one, is sent from the object's own memory:
    the client holds a reference until the last chunk is gone, then lets it go (on the main
    thread), whichever method wrote it."""
    _, fs = shared
    data = payload(6 * MIB + 1, seed=8)
    before = sys.getrefcount(data)

    def with_writer(path):
        with fs.create_file(path, block_size_bytes=MIB, recursive=True) as w:
            w.write(data)
            w.write(data)

    def in_pieces(path):  # read-only views over the bytes, the last one short
        with fs.create_file(path, block_size_bytes=MIB, recursive=True) as w, memoryview(data) as view:
            for at in range(0, len(data), MIB):
                w.write(view[at : at + MIB])

    for i, (write, copies) in enumerate(
        [
            (lambda p: fs.write_file(p, data, block_size_bytes=MIB, recursive=True), 1),
            (with_writer, 2),
            (in_pieces, 1),
        ]
    ):
        path = f"/in-place/{i}"
        write(path)
        assert fs.read_file(path) == data * copies
        deadline = time.monotonic() + 10
        while sys.getrefcount(data) > before and time.monotonic() < deadline:
            pass  # the release is a pending call of this (the main) thread
        assert sys.getrefcount(data) == before


# ---- Refusals and errors ------------------------------------------------------------------------


def test_arguments_are_checked_before_anything_is_sent(fs, cluster):
    cluster.control("clear_calls", server="master")
    noted = [
        (lambda: fs.read_file(1), TypeError, "path"),
        (lambda: fs.read_range(b"/f", 0, 1), TypeError, "path"),
        (lambda: fs.read_range("/f", "0", 1), TypeError, "offset"),
        (lambda: fs.read_range("/f", 0, 1.0), TypeError, "length"),
        (lambda: fs.read_range("/f", 2**63, 1), OverflowError, "offset"),
        (lambda: fs.read_range("/f", 0, -(2**63) - 1), OverflowError, "length"),
        (lambda: fs.write_file(None, b""), TypeError, "path"),
        (lambda: fs.write_file("/f", b"", write_type=1), TypeError, "write_type"),
        (lambda: fs.write_file("/f", b"", write_type="must_cache"), TypeError, "write_type"),
        (lambda: fs.write_file("/f", b"", block_size_bytes="1"), TypeError, "block_size_bytes"),
        (lambda: fs.write_file("/f", b"", block_size_bytes=2**63), OverflowError, "block_size_bytes"),
        (lambda: fs.write_file("/f", b"", recursive=None), TypeError, "recursive"),
        (lambda: fs.write_file("/f", b"", recursive=1), TypeError, "recursive"),
    ]
    for call, cls, name in noted:
        with pytest.raises(cls) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"], info.value
    binding = [
        (lambda: fs.read_file(), "Zembrix.read_file() missing 1 required positional argument: 'path'"),
        (lambda: fs.read_range("/f", 0), "Zembrix.read_range() missing 1 required positional argument: 'length'"),
        (
            lambda: fs.write_file("/f", b"", WriteType.MustCache),
            "Zembrix.write_file() takes 2 positional arguments but 3 were given",
        ),
        (lambda: fs.write_file("/f", b"", mode=0o644), "Zembrix.write_file() got an unexpected keyword argument 'mode'"),
    ]
    for call, text in binding:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    assert master_calls(cluster, CREATE_FILE) == []


def test_signatures_are_introspectable():
    import inspect

    assert str(inspect.signature(Zembrix.read_file)) == "(self, /, path)"
    assert str(inspect.signature(Zembrix.read_range)) == "(self, /, path, offset, length)"
    assert str(inspect.signature(Zembrix.write_file)) == (
        "(self, /, path, data, *, write_type=None, block_size_bytes=None, recursive=False)"
    )


def test_integer_like_arguments_and_keywords(fs):
    assert fs.write_file(path="/k", data=b"0123456789", block_size_bytes=Index(4)) == 10
    assert fs.get_status("/k").block_size_bytes == 4
    assert fs.read_range(path="/k", offset=True, length=Index(3)) == b"123"


NEGATIVE = "invalid argument: read_range offset and length must be non-negative (offset={}, length={})"


def test_negative_range_is_invalid_before_the_client_is_consulted(fs):
    for offset, length in ((-1, 5), (3, -1), (-(2**63), -7)):
        with pytest.raises(InvalidArgument) as info:
            fs.read_range("/none", offset, length)
        assert str(info.value) == NEGATIVE.format(offset, length)

    async def in_loop():
        with pytest.raises(InvalidArgument):
            fs.read_range("/none", -1, 5)
        # Under a running loop the data is still checked before the bridge refuses.
        with pytest.raises(TypeError) as info:
            fs.write_file("/none", "text")
        assert str(info.value) == STR_REFUSED
        for call in (lambda: fs.write_file("/none", b"x"), lambda: fs.read_file("/none")):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == IN_LOOP

    asyncio.run(in_loop())
    fs.close()
    with pytest.raises(InvalidArgument) as info:
        fs.read_range("/none", -1, 5)
    assert str(info.value) == NEGATIVE.format(-1, 5)
    # A closed client wins over the data's own error.
    for call in (lambda: fs.write_file("/none", "text"), lambda: fs.read_file("/none")):
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call()


def test_sdk_errors_reach_python_with_their_class(fs, cluster):
    cluster.control("add_directory", path="/d")
    cluster.control("add_file", path="/f", length=10, block_size=4, workers=["worker0"])
    for call in (lambda: fs.read_file("/missing"), lambda: fs.read_range("/missing", 0, 1)):
        with pytest.raises(NotFound):
            call()
    for call in (lambda: fs.read_file("/d"), lambda: fs.read_range("/d", 0, 1)):
        with pytest.raises(IsADirectory) as info:
            call()
        assert "/d" in str(info.value)
    for code, message, cls in ((9, "block of /f is incomplete", FileIncomplete), (13, "disk on fire", RpcError)):
        cluster.control("fail", server="worker0", path=READ_BLOCK_PATH, code=code, message=message)
        with pytest.raises(cls) as info:
            fs.read_file("/f")
        assert message in str(info.value)
    assert fs.read_file("/f") == fs.read_range("/f", 0, 10) and len(fs.read_file("/f")) == 10


def test_one_stopped_worker_of_three_fails_no_read(cluster, fs):
    """A file written Through can be served by any Worker. With one of three stopped, every read
    succeeds, also on a client whose pool still holds a channel to the stopped Worker."""
    data = payload(8 * BLOCK + 5, seed=3)
    fs.write_file("/through", data, write_type=WriteType.Through, block_size_bytes=BLOCK)
    assert fs.read_file("/through") == data
    assert cluster.control("calls", server="worker1", path=READ_BLOCK_PATH)["calls"], "worker1 was used"
    cluster.control("stop", server="worker1")
    for i in range(40):
        assert fs.read_file("/through") == data, i
    assert fs.read_range("/through", BLOCK - 3, 6) == data[BLOCK - 3 : BLOCK + 3]
    with fs.open_file("/through") as r:
        assert r.read() == data


def test_a_worker_ending_its_stream_with_ok_too_early_is_a_short_read(cluster, fs):
    """A Worker that ends a block's stream with OK before every byte was sent, even before the
    first one, has sent a short stream: the block is read once more, and a second short stream is
    an error naming the block, never an error that claims success."""
    block_id = cluster.control("add_file", path="/f", length=10, block_size=10, workers=["worker0"])["block_ids"][0]
    data = fs.read_file("/f")
    cluster.control("read_fault", server="worker0", kind="end_early", after=0)
    assert fs.read_file("/f") == data
    for after, message in ((0, f"read_file_range: 0 bytes for block {block_id}"),
                           (4, f"read stream ended early on block {block_id}: received 8 of 10 bytes")):
        for _ in range(2):
            cluster.control("read_fault", server="worker0", kind="end_early", after=after)
        with pytest.raises(ZembrixError) as info:
            fs.read_file("/f")
        assert not isinstance(info.value, RpcError)
        assert message in str(info.value)
        assert "completed successfully" not in str(info.value)
    with fs.open_file("/f") as r:
        cluster.control("read_fault", server="worker0", kind="end_early", after=0)
        assert r.read() == data


def test_a_client_that_knows_no_worker(cluster_factory):
    cluster = cluster_factory()
    cluster.control("add_file", path="/f", length=10, block_size=4, workers=["worker0"])
    cluster.control("worker_list", servers=[])
    with Zembrix(cluster.config()) as fs:
        for call in (lambda: fs.read_file("/f"), lambda: fs.read_range("/f", 0, 4)):
            with pytest.raises(NoWorkerAvailable) as info:
                call()
            assert str(info.value) == "no worker available: no workers available for reading"
        with pytest.raises(NoWorkerAvailable):
            fs.write_file("/g", b"data", write_type=WriteType.MustCache)
