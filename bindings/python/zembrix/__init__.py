"""Client library of the zembrix distributed caching file system.

Everything is implemented by the native module `zembrix._zembrix`; this package re-exports it.
Exceptions live in `zembrix.exceptions` (all derive from `zembrix.exceptions.ZembrixError`).
"""

import importlib as _importlib

from zembrix import _zembrix
from zembrix._zembrix import *  # noqa: F401,F403
from zembrix._zembrix import __version__  # noqa: F401

# `zembrix.exceptions` is the importable module (the one in sys.modules), not the native
# submodule that the star import bound: `from zembrix import exceptions` would find that
# attribute and load nothing.
exceptions = _importlib.import_module("zembrix.exceptions")
del _importlib

__all__ = list(_zembrix.__all__)
