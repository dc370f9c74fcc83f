import pytest

from zembrix import CreateFileOptions, DeleteOptions, OpenFileOptions, ReadType, WriteType


def test_delete_options_defaults():
    d = DeleteOptions()
    assert (d.recursive, d.unchecked, d.zembrix_only) == (False, True, False)
    assert repr(d) == "DeleteOptions(recursive=false, unchecked=true, zembrix_only=false)"


def test_delete_options_values():
    d = DeleteOptions(recursive=True, unchecked=False, zembrix_only=True)
    assert (d.recursive, d.unchecked, d.zembrix_only) == (True, False, True)
    assert repr(d) == "DeleteOptions(recursive=true, unchecked=false, zembrix_only=true)"


def test_open_file_options():
    assert OpenFileOptions().read_type is ReadType.Cache
    assert OpenFileOptions(read_type=None).read_type is ReadType.Cache
    assert OpenFileOptions(read_type=ReadType.NoCache).read_type is ReadType.NoCache
    assert repr(OpenFileOptions()) == "OpenFileOptions(read_type=Cache)"
    assert repr(OpenFileOptions(read_type=ReadType.NoCache)) == "OpenFileOptions(read_type=NoCache)"


def test_create_file_options_defaults():
    c = CreateFileOptions()
    assert (c.write_type, c.block_size_bytes, c.replication_max, c.recursive) == (None, None, None, False)
    assert repr(c) == (
        "CreateFileOptions(write_type=None, block_size_bytes=None, replication_max=None, recursive=false)"
    )


def test_create_file_options_values():
    c = CreateFileOptions(write_type=WriteType.CacheThrough, block_size_bytes=1048576, replication_max=3,
                          recursive=True)
    assert c.write_type is WriteType.CacheThrough
    assert (c.block_size_bytes, c.replication_max, c.recursive) == (1048576, 3, True)
    assert repr(c) == (
        "CreateFileOptions(write_type=Some(CacheThrough), block_size_bytes=Some(1048576), "
        "replication_max=Some(3), recursive=true)"
    )


def test_create_file_options_stores_values_unvalidated():
    c = CreateFileOptions(block_size_bytes=0, replication_max=-1)
    assert (c.block_size_bytes, c.replication_max) == (0, -1)
    c = CreateFileOptions(block_size_bytes=-(2**63), replication_max=2**31 - 1)
    assert (c.block_size_bytes, c.replication_max) == (-(2**63), 2**31 - 1)


@pytest.mark.parametrize(
    "kwargs, cls",
    [
        ({"replication_max": 2**31}, OverflowError),
        ({"block_size_bytes": 2**63}, OverflowError),
        ({"block_size_bytes": 1.0}, TypeError),
        ({"replication_max": 1.0}, TypeError),
        ({"recursive": 1}, TypeError),
        ({"write_type": "cache_through"}, TypeError),
    ],
)
def test_create_file_options_refusals(kwargs, cls):
    with pytest.raises(cls) as info:
        CreateFileOptions(**kwargs)
    assert info.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


@pytest.mark.parametrize("cls", [DeleteOptions, OpenFileOptions, CreateFileOptions])
def test_keyword_only_and_identity_equality(cls):
    with pytest.raises(TypeError):
        cls(True)
    a, b = cls(), cls()
    assert a != b and a == a


def test_open_file_options_refuses_text_read_type():
    with pytest.raises(TypeError) as info:
        OpenFileOptions(read_type="cache")
    assert str(info.value) == "'str' object is not an instance of 'ReadType'"
