import sys

import pytest

import zembrix
import zembrix._zembrix as z
from zembrix import exceptions as exc_module

FULL_ALL = [
    "__version__", "exceptions", "Config", "WriteType", "ReadType", "URIStatus", "URIStatusList",
    "_URIStatusListIter", "OpenFileOptions", "CreateFileOptions", "DeleteOptions", "AsyncZembrix",
    "Zembrix", "AsyncFileReader", "AsyncFileWriter", "FileReader", "FileWriter", "AsyncWorkerClient",
    "WorkerClient", "enable_tracing",
]
# Registered by the client, stream and worker classes as they are added to the module.
LATER = {"AsyncZembrix", "Zembrix", "AsyncFileReader", "AsyncFileWriter", "FileReader", "FileWriter",
         "AsyncWorkerClient", "WorkerClient"}

EXCEPTION_NAMES = [
    "ZembrixError", "NotFound", "AlreadyExists", "PermissionDenied", "InvalidArgument", "FileIncomplete",
    "DirectoryNotEmpty", "IsADirectory", "AuthenticationFailed", "NoWorkerAvailable", "MasterUnavailable",
    "RpcError", "IoError", "ConfigError",
]


def test_version():
    assert z.__version__ == "0.2.1"
    assert zembrix.__version__ == "0.2.1"


def test_all_lists_names_in_registration_order():
    expected = [n for n in FULL_ALL if n not in LATER or hasattr(z, n)]
    assert z.__all__ == expected
    for name in z.__all__:
        assert hasattr(z, name)
    assert zembrix.__all__ == z.__all__


def test_classes_carry_their_registered_names():
    for name in z.__all__:
        obj = getattr(z, name)
        if isinstance(obj, type):
            assert obj.__name__ == name
            assert obj.__qualname__ == name
            assert obj.__module__ == "zembrix._zembrix"


def test_exceptions_submodule():
    sub = z.exceptions
    assert sub.__name__ == "exceptions"
    assert sub.__doc__ is None
    assert sub.__all__ == EXCEPTION_NAMES
    assert "exceptions" not in sys.modules


@pytest.mark.parametrize("name", EXCEPTION_NAMES)
def test_exception_class_shape(name):
    cls = getattr(z.exceptions, name)
    assert cls.__module__ == "zembrix.exceptions"
    assert cls.__name__ == name
    assert cls.__doc__ is None
    assert issubclass(cls, Exception)
    if name == "ZembrixError":
        assert cls.__bases__ == (Exception,)
    else:
        # Flat hierarchy: every subclass derives directly from ZembrixError.
        assert cls.__bases__ == (z.exceptions.ZembrixError,)
    # The importable module exposes the very same class objects.
    assert getattr(exc_module, name) is cls
    e = cls("some text")
    assert str(e) == "some text" and e.args == ("some text",)


def test_exception_import_path():
    from zembrix.exceptions import NotFound, ZembrixError

    assert issubclass(NotFound, ZembrixError)
    assert not issubclass(NotFound, z.exceptions.AlreadyExists)
    assert exc_module.__all__ == EXCEPTION_NAMES


def test_package_exceptions_is_the_importable_module(run_python):
    # In a fresh interpreter, before anything imported `zembrix.exceptions` by its path.
    out = run_python(
        """
        import sys, zembrix
        assert zembrix.exceptions is sys.modules["zembrix.exceptions"], zembrix.exceptions
        from zembrix import exceptions
        print(exceptions.__name__)
        """
    )
    assert out.stdout.strip() == "zembrix.exceptions"


def test_enable_tracing_is_a_module_function():
    f = z.enable_tracing
    assert f.__module__ == "zembrix._zembrix"
    assert f.__name__ == "enable_tracing"
    assert f.__self__ is z


def test_import_starts_no_thread(run_python):
    out = run_python(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import zembrix, zembrix._zembrix
        zembrix.WriteType.from_str("through")
        zembrix.DeleteOptions(recursive=True)
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
        """,
        env={"ZEMBRIX_ASIO_WORKER_THREADS": "3"},
    ).stdout.split()
    assert out[0] == out[1]
