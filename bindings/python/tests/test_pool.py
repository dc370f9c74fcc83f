"""The module in the processes of a multiprocessing pool, under each start method, after the
parent has used it: each child connects afresh and reads and writes while the parent goes on
working, and a forked child's copies of the parent's objects refuse with the after-fork texts."""

import multiprocessing

import pytest

import pool_work
from zembrix import Zembrix

TASKS = 6


# A forked child inherits the transport's state but none of its threads (completion-queue pollers,
# timers, executors), and shares its epoll set with the parent: it refuses to build a runtime
# rather than hang or disturb the parent. Connecting there needs a transport that can start over
# in the child.
FORK_CANNOT_CONNECT = pytest.mark.xfail(
    strict=True, raises=RuntimeError, reason="a child forked after the parent connected cannot connect"
)


@pytest.mark.parametrize("method", [pytest.param("fork", marks=FORK_CANNOT_CONNECT), "forkserver", "spawn"])
def test_pool_children_connect_while_the_parent_works(cluster, method):
    cluster.control("add_file", path="/pool/block", length=4096, block_size=4096, workers=["worker0"])
    fs = Zembrix(cluster.config())
    block = fs.get_status("/pool/block").block_ids[0]
    fs.write_file("/pool/parent", b"parent data")
    reader = fs.open_file("/pool/parent")
    pool_work.inherited = [lambda: fs.exists("/"), fs.close, reader.read]
    parent = multiprocessing.current_process().pid
    try:
        with multiprocessing.get_context(method).Pool(3) as pool:
            pending = pool.starmap_async(
                pool_work.read_and_write,
                [(cluster.master_addr, cluster.workers[0], block, n) for n in range(TASKS)],
            )
            rounds = 0
            while not pending.ready() or rounds == 0:
                assert fs.read_file("/pool/parent") == b"parent data"
                rounds += 1
            results = pending.get(timeout=120)
    finally:
        pool_work.inherited = []
    assert rounds > 0 and len(results) == TASKS
    for pid, texts in results:
        assert pid != parent
        if method != "fork":
            assert texts == []
            continue
        prefix = f"cannot be used after fork (created in pid={parent}, now in pid={pid})"
        assert texts == [
            f"Zembrix {prefix}; reconnect in the child process",
            f"Zembrix {prefix}",
            f"FileReader {prefix}",
        ]
    # The parent's own objects work on.
    assert reader.read() == b"parent data"
    reader.close()
    fs.close()
