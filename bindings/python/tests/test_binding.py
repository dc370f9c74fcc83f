"""The binding layer's conventions: argument binding and conversion messages, signatures,
classes that cannot be instantiated or subclassed, no instance dictionaries, weak references."""

import inspect
import weakref

import pytest

import zembrix._zembrix as z


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# A stand-in for NumPy's boolean scalar, recognised by its type's module and name.
numpy_bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})


# (call, exception class, message, note or None)
BINDING_CASES = [
    pytest.param(lambda: z.enable_tracing("info", "stderr"), TypeError,
                 "enable_tracing() takes from 0 to 1 positional arguments but 2 were given", None,
                 id="too-many-positional-range"),
    pytest.param(lambda: z.DeleteOptions(True), TypeError,
                 "DeleteOptions.__new__() takes 0 positional arguments but 1 was given", None,
                 id="too-many-positional-exact-singular"),
    pytest.param(lambda: z.WriteType.from_str(), TypeError,
                 "WriteType.from_str() missing 1 required positional argument: 's'", None,
                 id="missing-one"),
    pytest.param(lambda: z.WriteType.from_str("through", s="through"), TypeError,
                 "WriteType.from_str() got multiple values for argument 's'", None, id="multiple-values"),
    pytest.param(lambda: z.DeleteOptions(force=True), TypeError,
                 "DeleteOptions.__new__() got an unexpected keyword argument 'force'", None,
                 id="unexpected-keyword"),
    pytest.param(lambda: z.enable_tracing(target="stderr", level=3), TypeError,
                 "'int' object is not an instance of 'str'", "while processing 'level'", id="text-int"),
    pytest.param(lambda: z.WriteType.from_str(None), TypeError,
                 "'None' is not an instance of 'str'", "while processing 's'", id="text-none"),
    pytest.param(lambda: z.DeleteOptions(recursive=1), TypeError,
                 "'int' object is not an instance of 'bool'", "while processing 'recursive'", id="bool-int"),
    pytest.param(lambda: z.DeleteOptions(unchecked=None), TypeError,
                 "'None' is not an instance of 'bool'", "while processing 'unchecked'", id="bool-none"),
    pytest.param(lambda: z.CreateFileOptions(block_size_bytes=1.5), TypeError,
                 "'float' object cannot be interpreted as an integer", "while processing 'block_size_bytes'",
                 id="int-float"),
    pytest.param(lambda: z.CreateFileOptions(block_size_bytes=2**63), OverflowError,
                 "Python int too large to convert to C long", "while processing 'block_size_bytes'",
                 id="i64-overflow"),
    pytest.param(lambda: z.CreateFileOptions(block_size_bytes=-(2**63) - 1), OverflowError,
                 "Python int too large to convert to C long", "while processing 'block_size_bytes'",
                 id="i64-underflow"),
    pytest.param(lambda: z.CreateFileOptions(replication_max=2**31), OverflowError,
                 "out of range integral type conversion attempted", "while processing 'replication_max'",
                 id="i32-overflow"),
    pytest.param(lambda: z.CreateFileOptions(replication_max=-(2**31) - 1), OverflowError,
                 "out of range integral type conversion attempted", "while processing 'replication_max'",
                 id="i32-underflow"),
    pytest.param(lambda: z.CreateFileOptions(write_type=1), TypeError,
                 "'int' object is not an instance of 'WriteType'", "while processing 'write_type'",
                 id="write-type-int"),
    pytest.param(lambda: z.OpenFileOptions(read_type=z.WriteType.MustCache), TypeError,
                 "'WriteType' object is not an instance of 'ReadType'", "while processing 'read_type'",
                 id="read-type-other-enum"),
    pytest.param(lambda: z.URIStatus(), TypeError,
                 "cannot create 'zembrix._zembrix.URIStatus' instances", None, id="no-constructor"),
]


@pytest.mark.parametrize("call, cls, message, note", BINDING_CASES)
def test_binding_and_conversion_errors(call, cls, message, note):
    if not hasattr(z, "URIStatus") and "URIStatus" in (message or ""):
        pytest.skip("URIStatus not registered")
    with pytest.raises(cls) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def test_conversion_error_is_not_wrapped():
    # The interpreter's own exception, with the note added, not a replacement.
    with pytest.raises(TypeError) as info:
        z.CreateFileOptions(block_size_bytes="1")
    assert type(info.value) is TypeError
    assert info.value.__notes__ == ["while processing 'block_size_bytes'"]


def test_conversion_stops_at_first_failure():
    with pytest.raises(TypeError) as info:
        z.DeleteOptions(recursive=1, unchecked=2)
    assert info.value.__notes__ == ["while processing 'recursive'"]


def test_accepted_conversions():
    assert z.DeleteOptions(recursive=numpy_bool()).recursive is True
    assert z.CreateFileOptions(block_size_bytes=Indexable(7)).block_size_bytes == 7
    assert z.CreateFileOptions(block_size_bytes=True).block_size_bytes == 1
    assert z.CreateFileOptions(replication_max=-(2**31)).replication_max == -(2**31)


@pytest.mark.parametrize("cls", ["WriteType", "ReadType", "URIStatus", "URIStatusList", "_URIStatusListIter"])
def test_classes_without_constructor(cls):
    if not hasattr(z, cls):
        pytest.skip(f"{cls} not registered")
    with pytest.raises(TypeError, match=rf"^cannot create 'zembrix._zembrix.{cls}' instances$"):
        getattr(z, cls)()


def test_no_class_can_be_subclassed():
    for name in z.__all__:
        obj = getattr(z, name)
        if isinstance(obj, type):
            with pytest.raises(TypeError):
                type("Sub", (obj,), {})


def test_no_instance_dict_and_read_only_properties():
    opts = z.DeleteOptions()
    with pytest.raises(AttributeError):
        opts.recursive = True
    with pytest.raises(AttributeError):
        opts.extra = 1
    with pytest.raises(AttributeError):
        z.WriteType.MustCache.value = 3


def test_value_objects_refuse_weak_references():
    for obj in (z.DeleteOptions(), z.OpenFileOptions(), z.CreateFileOptions(), z.WriteType.MustCache):
        with pytest.raises(TypeError):
            weakref.ref(obj)


@pytest.mark.parametrize(
    "target, signature",
    [
        (lambda: z.DeleteOptions, "(*, recursive=False, unchecked=True, zembrix_only=False)"),
        (lambda: z.OpenFileOptions, "(*, read_type=None)"),
        (lambda: z.CreateFileOptions,
         "(*, write_type=None, block_size_bytes=None, replication_max=None, recursive=False)"),
        (lambda: z.enable_tracing, "(level='info', *, target='stderr')"),
        (lambda: z.WriteType.from_str, "(s)"),
        (lambda: z.WriteType.as_str, "(self, /)"),
    ],
)
def test_signatures(target, signature):
    assert str(inspect.signature(target())) == signature
