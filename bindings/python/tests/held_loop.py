"""An event loop that tells when another thread schedules work on it.

The module hands every result of an awaitable to its loop that way, and the loop delivers it to the
future only on its next turn. A test that blocks the loop's thread until `scheduled` is set can act
(cancel the future, say) after the result arrived and before the future gets it."""

import asyncio
import threading


class HeldLoop(asyncio.SelectorEventLoop):
    def __init__(self):
        super().__init__()
        self.scheduled = threading.Event()

    def call_soon_threadsafe(self, *args, **kwargs):
        handle = super().call_soon_threadsafe(*args, **kwargs)
        self.scheduled.set()
        return handle


def run_held(main):
    """Runs `main(loop)` to its end on a new `HeldLoop`."""
    loop = HeldLoop()
    try:
        return loop.run_until_complete(main(loop))
    finally:
        loop.close()
