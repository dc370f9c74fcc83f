"""The work of a multiprocessing pool's processes in the pool tests (a module of its own, so that
spawned children can import it)."""

import asyncio
import os

from forking import refusal_texts
from zembrix import AsyncZembrix, Config, WorkerClient, Zembrix

# Objects the parent made before the pool started, in the order `refusals` uses them. Only a
# forked child has them.
inherited = []


def refusals():
    """What each inherited object answers in this process: the text of its RuntimeError."""
    return refusal_texts(inherited)


def read_and_write(master, worker, block, n):
    """Connects afresh, writes a file and reads it back with both clients and reads a block
    through a WorkerClient; returns this process's pid and what the inherited objects said."""
    pid = os.getpid()
    config = Config(master)
    path = f"/pool/{pid}-{n}"
    data = f"{pid}:{n};".encode() * 1000
    fs = Zembrix(config)
    assert fs.write_file(path, data) == len(data)
    assert fs.read_file(path) == data
    with fs.open_file(path) as r:
        assert r.read() == data

    async def twice():
        afs = await AsyncZembrix.connect(config)
        got = await afs.read_file(path)
        await afs.close()
        return got

    assert asyncio.run(twice()) == data
    with WorkerClient.connect(worker, config) as c:
        assert len(c.read_block_positioned(block, 0, 100)) == 100
    fs.close()
    return pid, refusals()
