"""Client library of the zembrix distributed caching file system.

Everything is implemented by the native module `zembrix._zembrix`; this package re-exports it.
Exceptions live in `zembrix.exceptions` (all derive from `zembrix.exceptions.ZembrixError`).
"""

from zembrix import _zembrix
from zembrix._zembrix import *  # noqa: F401,F403
from zembrix._zembrix import __version__  # noqa: F401
from zembrix import exceptions  # noqa: F401  (the importable module, not the native attribute)

__all__ = list(_zembrix.__all__)
