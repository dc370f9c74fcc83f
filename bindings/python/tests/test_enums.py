import pytest

from zembrix import ReadType, WriteType

WRITE_TYPES = [
    ("MustCache", 1, "must_cache"),
    ("TryCache", 2, "try_cache"),
    ("CacheThrough", 3, "cache_through"),
    ("Through", 4, "through"),
    ("AsyncThrough", 5, "async_through"),
]


@pytest.mark.parametrize("name, value, text", WRITE_TYPES)
def test_write_type_members(name, value, text):
    m = getattr(WriteType, name)
    assert int(m) == m.value == value
    assert str(m) == m.as_str() == text
    assert repr(m) == f"WriteType.{name}"
    assert WriteType.from_str(text) is m
    assert WriteType.from_str(text.upper()) is m


@pytest.mark.parametrize("name, value", [("NoCache", 1), ("Cache", 2)])
def test_read_type_members(name, value):
    m = getattr(ReadType, name)
    assert int(m) == m.value == value
    assert repr(m) == str(m) == f"ReadType.{name}"
    assert not hasattr(m, "as_str")
    assert not hasattr(ReadType, "from_str")


def test_only_camel_case_class_attributes():
    assert not hasattr(WriteType, "MUST_CACHE")
    assert not hasattr(ReadType, "NO_CACHE")


def test_from_str_mixed_case():
    assert WriteType.from_str("Cache_THROUGH") is WriteType.CacheThrough


@pytest.mark.parametrize("text", ["MustCache", " through", "through ", "cache-through", "", "ſhrough"])
def test_from_str_refuses(text):
    with pytest.raises(ValueError) as info:
        WriteType.from_str(text)
    assert str(info.value) == (
        f"unknown write type '{text}'. Expected one of: must_cache, try_cache, cache_through, through, async_through"
    )


def test_from_str_needs_a_str():
    with pytest.raises(TypeError) as info:
        WriteType.from_str(3)
    assert info.value.__notes__ == ["while processing 's'"]


class Indexable:
    def __index__(self):
        return 1


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (WriteType.MustCache, 1, True),
        (1, WriteType.MustCache, True),
        (WriteType.MustCache, True, True),
        (WriteType.MustCache, Indexable(), True),
        (WriteType.MustCache, WriteType.MustCache, True),
        (WriteType.MustCache, 2, False),
        (WriteType.MustCache, 1.0, False),
        (WriteType.MustCache, "must_cache", False),
        (WriteType.MustCache, ReadType.NoCache, False),
        (WriteType.MustCache, 2**40, False),
        (WriteType.MustCache, None, False),
        (ReadType.Cache, 2, True),
        (ReadType.Cache, ReadType.NoCache, False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize("a, b", [(WriteType.MustCache, WriteType.TryCache), (ReadType.NoCache, 2)])
def test_ordering_refused(a, b):
    for op in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b):
        with pytest.raises(TypeError):
            op()


def test_hash_is_by_value_not_like_int():
    assert hash(ReadType.NoCache) == hash(WriteType.MustCache)
    assert hash(WriteType.MustCache) != hash(1)
    assert {1: "x"}.get(WriteType.MustCache) is None
    assert {WriteType.MustCache: "x"}[WriteType.MustCache] == "x"
    assert len({hash(m) for m in (WriteType.MustCache, WriteType.TryCache, WriteType.Through)}) == 3


def test_hash_is_siphash13_zero_key_of_le_value(run_python):
    # With PYTHONHASHSEED=0 the interpreter hashes bytes with SipHash-1-3 under an all-zero key,
    # the function the members use on their 4-byte little-endian value.
    out = run_python(
        """
        import struct
        from zembrix import WriteType, ReadType
        for m in list(WriteType.__dict__.values()) + list(ReadType.__dict__.values()):
            if isinstance(m, (WriteType, ReadType)):
                assert hash(m) == hash(struct.pack("<i", int(m))), m
        print("ok")
        """,
        env={"PYTHONHASHSEED": "0"},
    )
    assert out.stdout.strip() == "ok"


def test_hash_same_in_every_process(run_python):
    code = "from zembrix import WriteType; print(hash(WriteType.AsyncThrough))"
    first = run_python(code, env={"PYTHONHASHSEED": "1"}).stdout
    second = run_python(code, env={"PYTHONHASHSEED": "2"}).stdout
    assert first == second == f"{hash(WriteType.AsyncThrough)}\n"


def test_classes_cannot_be_called():
    for cls in (WriteType, ReadType):
        with pytest.raises(TypeError):
            cls(1)
