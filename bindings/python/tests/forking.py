"""Runs a check in a forked child of the test process and brings back what it reported."""

import os
import signal
import time

# How long the child may take before it counts as hung.
CHILD_TIMEOUT_S = 30


def refusal_texts(calls):
    """Calls each of `calls` in turn; the text of the RuntimeError each raised, or "no error"."""
    texts = []
    for call in calls:
        try:
            call()
            texts.append("no error")
        except RuntimeError as e:
            texts.append(str(e))
    return texts


def run_in_fork(body):
    """Forks; the child runs `body()`, which returns a list of texts, and exits at once (no test
    teardown runs in it). Returns the child's pid and its texts; a child that hangs is killed and
    fails the test."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.write(write_end, "\n".join(body()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + CHILD_TIMEOUT_S
    while os.waitpid(child, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            raise AssertionError("the forked child hung")
        time.sleep(0.01)
    with os.fdopen(read_end) as r:
        return child, r.read().split("\n")
