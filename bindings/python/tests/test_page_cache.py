"""The client page cache seen through `FileReader`: a file read once is served from the cache
directory afterwards, by this client and by a new client process over the same directory, without
a single ReadBlock at the Workers; a file overwritten under the same id is read afresh, and a
reader never gets the pages another process cached for another version; a small cache keeps as
many file directories on disk as it holds files."""

import hashlib
import os
import subprocess
import textwrap
import time

import pytest

from cluster import READ_BLOCK_PATH
from payloads import MIB, payload
from zembrix import Zembrix
from zembrix.exceptions import NotFound


def cache_properties(cache_dir):
    # Write-back is synchronous, so a page is on disk when the read that filled it returns.
    return {
        "zembrix.user.client.cache.enabled": "true",
        "zembrix.user.client.cache.dirs": str(cache_dir),
        "zembrix.user.client.cache.sequential.read.enabled": "true",
        "zembrix.user.client.cache.async.write.enabled": "false",
    }


def read_block_calls(cluster):
    return sum(
        len(cluster.control("calls", server=f"worker{i}", path=READ_BLOCK_PATH)["calls"])
        for i in range(len(cluster.workers))
    )


def read_whole(fs, path, piece=-1):
    with fs.open_file(path) as r:
        if piece < 0:
            return r.read()
        chunks = []
        while chunk := r.read(piece):
            chunks.append(chunk)
        return b"".join(chunks)


def digest(data):
    return len(data), hashlib.sha256(data).hexdigest()


def read_in_new_process(cluster, props, path, home):
    """`digest` of `path` as a new client process with `props` reads it through `open_file`."""
    code = textwrap.dedent(
        f"""
        import hashlib
        from zembrix import Config, Zembrix
        with Zembrix(Config({cluster.master_addr!r}, properties={props!r})) as fs:
            with fs.open_file({path!r}) as r:
                data = r.read()
        print(len(data), hashlib.sha256(data).hexdigest())
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEMBRIX_")}
    env["HOME"] = str(home)
    proc = subprocess.run(["/usr/bin/python3", "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    size, sha256 = proc.stdout.split()
    return int(size), sha256


# A file smaller than a page, one of whole blocks, and one whose last page and block are partial.
SIZES = [100, 2 * MIB, 3 * MIB + 12345]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("piece", [-1, 65536, MIB + 7])
def test_second_read_comes_from_the_cache(cluster, tmp_path, size, piece):
    data = payload(size, seed=size)
    with Zembrix(cluster.config(properties=cache_properties(tmp_path / "cache"))) as fs:
        fs.write_file("/pc/f", data, block_size_bytes=MIB, recursive=True)
        assert read_whole(fs, "/pc/f", piece) == data
        after_first = read_block_calls(cluster)
        assert after_first > 0
        assert read_whole(fs, "/pc/f", piece) == data
        assert read_block_calls(cluster) == after_first


def test_a_new_process_reads_the_pages_left_on_disk(cluster, tmp_path, isolated_env):
    size = 3 * MIB + 12345
    data = payload(size, seed=7)
    props = cache_properties(tmp_path / "cache")
    with Zembrix(cluster.config(properties=props)) as fs:
        fs.write_file("/pc/g", data, block_size_bytes=MIB, recursive=True)
        assert read_whole(fs, "/pc/g") == data
    assert any(files for _, _, files in os.walk(tmp_path / "cache"))
    before = read_block_calls(cluster)
    assert read_in_new_process(cluster, props, "/pc/g", isolated_env) == digest(data)
    assert read_block_calls(cluster) == before


# The old version's length is kept in one case: then only the modification time tells the
# versions apart, and skipping that check would serve the old bytes from the cached pages.
@pytest.mark.parametrize(
    "old_size,new_size",
    [(3 * MIB + 12345, 2 * MIB + 999), (3 * MIB + 12345, 3 * MIB + 12345)],
    ids=["new-length", "same-length-new-mtime"],
)
def test_a_file_overwritten_under_its_id_is_read_afresh(cluster, tmp_path, old_size, new_size):
    old, new = payload(old_size, seed=1), payload(new_size, seed=2)
    props = cache_properties(tmp_path / "cache")
    # Every open asks the Master: a client's metadata cache may answer with the record it holds
    # until it expires, which is not what this test is about.
    props["zembrix.user.metadata.cache.enabled"] = "false"
    with Zembrix(cluster.config(properties=props)) as fs:
        fs.write_file("/pc/a", old, block_size_bytes=MIB, recursive=True)
        fs.write_file("/pc/b", new, block_size_bytes=MIB, recursive=True)
        assert read_whole(fs, "/pc/a") == old
        cached = read_block_calls(cluster)
        assert cached > 0
        assert read_whole(fs, "/pc/a") == old
        assert read_block_calls(cluster) == cached

        before = fs.get_status("/pc/a")
        file = cluster.control("replace_contents", path="/pc/a", **{"from": "/pc/b"})["file"]
        after = fs.get_status("/pc/a")
        assert (file["file_id"], file["length"]) == (before.file_id, new_size)
        assert after.file_id == before.file_id
        assert after.last_modification_time_ms != before.last_modification_time_ms

        data = read_whole(fs, "/pc/a")
        assert digest(data) == digest(new)
        assert read_block_calls(cluster) > cached


def test_a_file_overwritten_while_no_client_ran_is_read_afresh(cluster, tmp_path, isolated_env):
    # The same length: only the identity the cache restores from disk tells the versions apart.
    size = 3 * MIB + 12345
    old, new = payload(size, seed=3), payload(size, seed=4)
    props = cache_properties(tmp_path / "cache")
    with Zembrix(cluster.config(properties=props)) as fs:
        fs.write_file("/pc/a", old, block_size_bytes=MIB, recursive=True)
        fs.write_file("/pc/b", new, block_size_bytes=MIB, recursive=True)
        assert read_whole(fs, "/pc/a") == old
    cached = read_block_calls(cluster)
    assert read_in_new_process(cluster, props, "/pc/a", isolated_env) == digest(old)
    assert read_block_calls(cluster) == cached

    cluster.control("replace_contents", path="/pc/a", **{"from": "/pc/b"})
    assert read_in_new_process(cluster, props, "/pc/a", isolated_env) == digest(new)
    assert read_block_calls(cluster) > cached


def test_a_reader_never_gets_pages_another_process_cached_for_a_newer_version(cluster, tmp_path, isolated_env):
    old, new = payload(3 * MIB + 5, seed=5), payload(5 * MIB + 1, seed=6)
    # This process keeps the file's status in its metadata cache (the default); the other one
    # asks the Master and so opens the new version.
    props = cache_properties(tmp_path / "cache")
    other = dict(props, **{"zembrix.user.metadata.cache.enabled": "false"})
    with Zembrix(cluster.config(properties=props)) as fs:
        fs.write_file("/pc/v", old, block_size_bytes=MIB, recursive=True)
        fs.write_file("/pc/w", new, block_size_bytes=MIB, recursive=True)
        assert read_whole(fs, "/pc/v") == old
        cluster.control("replace_contents", path="/pc/v", **{"from": "/pc/w"})
        assert read_in_new_process(cluster, other, "/pc/v", isolated_env) == digest(new)

        # Still opened under the old version: its blocks are gone, so the read fails clearly
        # rather than give the new version's first bytes as the whole file.
        before = read_block_calls(cluster)
        for piece in (-1, 65536):
            with pytest.raises(NotFound):
                read_whole(fs, "/pc/v", piece)
        assert read_block_calls(cluster) > before


def file_dirs(cache_dir):
    """The file directories below the cache directory's roots and buckets."""
    return [d for root in cache_dir.iterdir() for bucket in root.iterdir() for d in bucket.iterdir()]


def test_a_small_cache_keeps_no_directory_of_a_file_it_no_longer_holds(cluster, tmp_path):
    props = cache_properties(tmp_path / "cache")
    props["zembrix.user.client.cache.size"] = str(64 * 1024)
    props["zembrix.user.client.cache.page.size"] = "4096"
    files = 300
    with Zembrix(cluster.config(properties=props)) as fs:
        for i in range(files):
            data = payload(1000, seed=i)
            fs.write_file(f"/pc/small/{i}", data, recursive=True)
            assert read_whole(fs, f"/pc/small/{i}") == data
        # Evicted pages leave through the cache's background reaper: wait until it caught up.
        held = 64 * 1024 * 95 // 100 // 1000
        deadline = time.monotonic() + 30
        while len(file_dirs(tmp_path / "cache")) > held and time.monotonic() < deadline:
            time.sleep(0.01)
        assert 0 < len(file_dirs(tmp_path / "cache")) <= held
