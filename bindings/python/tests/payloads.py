"""File contents for the tests."""

import random

MIB = 1 << 20


def payload(size, seed=0):
    """`size` pseudo-random bytes, the same for the same seed: bytes that differ from block to
    block, so a block read from the wrong place shows."""
    return random.Random(seed).randbytes(size)
