"""A signal that lands after a blocking call's operation finished and before the call returns.

A blocking call on the main thread runs Python's signal handlers every 50 ms while it waits. The
window between the end of its operation and its return is too short to hit by timing, so
`interrupt_as_it_finishes` builds it out of the interpreter's own rules:

- once the Worker has started the call the operation waits for (and holds it, being told to
  delay it), a thread sends SIGUSR2; its handler runs in one of the blocking call's periodic
  checks, on the main thread, while the operation still waits;
- that handler waits until the Worker has served the call, and then holds the interpreter lock
  inside one C call, long enough for a thread that keeps asking for the lock to have its request
  stand; at the end of that C call the handler gives the lock to that thread (the interpreter
  hands it over to a thread whose request stands), which sends SIGINT at once, and the handler
  returns without passing another point where Python runs signal handlers;
- Python runs the handlers of one round in signal-number order, so SIGINT (2), raised during the
  round of SIGUSR2 (12), waits for the blocking call's next round: the one it runs as its
  operation has finished (or, should the operation not have finished within 50 ms, its next
  periodic one, where SIGINT aborts the wait as Ctrl-C does)."""

import contextlib
import ctypes
import signal
import sys
import threading

# Holds the interpreter lock while it sleeps (a PyDLL call does not release it).
_usleep = ctypes.PyDLL(None).usleep
_usleep.argtypes = [ctypes.c_uint]


@contextlib.contextmanager
def interrupt_as_it_finishes(wait_started, wait_served):
    """Within the block, the main thread's blocking call meets KeyboardInterrupt (SIGINT) as its
    operation finishes. `wait_started()` and `wait_served()` wait (bounded, releasing the
    interpreter lock) until the Worker has started, and then served, the call the operation waits
    for; each returns whether it did. Yields the list of what went wrong on the way."""
    main = threading.main_thread().ident
    ready = [False]
    done = [False]
    errors = []

    def served_then_hand_over(*_):
        if not wait_served():
            errors.append("the Worker did not serve the call")
        ready[0] = True
        return _usleep(200_000)  # the lock goes to the asking thread as this call returns

    def ask_for_the_lock():
        while not ready[0]:
            pass
        if not done[0] and not errors:
            signal.pthread_kill(main, signal.SIGINT)

    def start():
        if wait_started():
            signal.pthread_kill(main, signal.SIGUSR2)
        else:
            errors.append("the Worker did not start the call")
            ready[0] = True

    previous = (
        signal.signal(signal.SIGUSR2, served_then_hand_over),
        signal.signal(signal.SIGINT, signal.default_int_handler),
    )
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # a thread waiting for the lock asks for it at once
    threads = [threading.Thread(target=ask_for_the_lock), threading.Thread(target=start)]
    for t in threads:
        t.start()
    try:
        yield errors
    finally:
        done[0] = True
        ready[0] = True
        for t in threads:
            t.join(60)
        sys.setswitchinterval(interval)
        signal.signal(signal.SIGUSR2, previous[0])
        signal.signal(signal.SIGINT, previous[1])


def first_call_waits(cluster, server, path):
    """`wait_started` and `wait_served` for `interrupt_as_it_finishes`: until `server` has started,
    and then served, its first call of `path` (since its calls were last cleared)."""

    def wait(**fields):
        return lambda: cluster.control("wait_calls", server=server, path=path, count=1, **fields)["reached"]

    return wait(started=True), wait(timeout_ms=30_000)
