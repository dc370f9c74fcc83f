"""Exceptions raised by zembrix.

Every error of a file-system operation is a subclass of `ZembrixError`; errors of the Python
binding itself (bad arguments, a closed client, blocking inside an event loop) use Python's
built-in classes.
"""

from zembrix._zembrix import exceptions as _native

ZembrixError = _native.ZembrixError
NotFound = _native.NotFound
AlreadyExists = _native.AlreadyExists
PermissionDenied = _native.PermissionDenied
InvalidArgument = _native.InvalidArgument
FileIncomplete = _native.FileIncomplete
DirectoryNotEmpty = _native.DirectoryNotEmpty
IsADirectory = _native.IsADirectory
AuthenticationFailed = _native.AuthenticationFailed
NoWorkerAvailable = _native.NoWorkerAvailable
MasterUnavailable = _native.MasterUnavailable
RpcError = _native.RpcError
IoError = _native.IoError
ConfigError = _native.ConfigError

__all__ = list(_native.__all__)
