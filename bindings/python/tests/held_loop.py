"""An event loop that tells when a result from another thread is waiting for it.

The module hands every result of an awaitable to its loop with `call_soon_threadsafe`, and the loop
delivers it to the future only on its next turn. A test that blocks the loop's thread in
`wait_for_result` can act (cancel the future, say) after the result arrived and before the future
gets it; one that holds results back (`hold_results`) can stop or close the loop before they
arrive."""

import asyncio
import threading


class HeldLoop(asyncio.SelectorEventLoop):
    def __init__(self):
        super().__init__()
        self._changed = threading.Condition()
        # Callbacks scheduled from other threads and not yet run. A callback may run before the
        # scheduling thread counts it, so the count can dip below zero for a moment; it is never
        # above zero unless a callback is in the queue and has not run.
        self._pending = 0
        # While cleared, threads that schedule a callback wait before it reaches the queue.
        self._gate = threading.Event()
        self._gate.set()
        self._at_gate = 0

    def hold_results(self):
        """From now on, a result from another thread waits before it reaches the loop's queue,
        until `release_results`: the loop can stop, or be closed, before the result arrives."""
        self._gate.clear()

    def wait_for_held_result(self, timeout):
        """Blocks until a result waits at the gate of `hold_results`; false after `timeout` s."""
        with self._changed:
            return self._changed.wait_for(lambda: self._at_gate > 0, timeout)

    def release_results(self):
        self._gate.set()

    def stop_threadsafe(self):
        """Stops the loop from another thread, past the gate of `hold_results`."""
        super().call_soon_threadsafe(self.stop)

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if not self._gate.is_set():
            with self._changed:
                self._at_gate += 1
                self._changed.notify_all()
            self._gate.wait()
            with self._changed:
                self._at_gate -= 1

        def run(*a):
            with self._changed:
                self._pending -= 1
            return callback(*a)

        handle = super().call_soon_threadsafe(run, *args, **kwargs)
        # Counted only once it is in the queue: a waiter woken now finds it there.
        with self._changed:
            self._pending += 1
            self._changed.notify_all()
        return handle

    def wait_for_result(self, timeout):
        """Blocks the loop's thread until a callback from another thread is queued and not yet run;
        false if none came within `timeout` seconds. A callback that already ran never counts, even
        while the thread that scheduled it has not yet returned from scheduling it."""
        with self._changed:
            return self._changed.wait_for(lambda: self._pending > 0, timeout)


def run_held(main):
    """Runs `main(loop)` to its end on a new `HeldLoop`."""
    loop = HeldLoop()
    try:
        return loop.run_until_complete(main(loop))
    finally:
        loop.close()
