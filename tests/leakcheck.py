"""Leak checking: many calls must leave memory and reference counts flat.

Also plain, non-journalling host objects for such loops (a journal would grow by design).
"""

import gc
import sys
import tracemalloc


class Plain:
    """A host instance with plain attributes (no journal, so nothing grows by design)."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Manager:
    def __init__(self, rows, error=None):
        self.rows = rows
        self.error = error

    def filter(self, *args, **kwargs):
        if self.error is not None:
            raise self.error()
        return list(self.rows)

    all = filter


class Model:
    def __init__(self, rows=(), error=None, **attrs):
        self.objects = Manager(rows, error)
        self.__dict__.update(attrs)


class NoSuchType(Exception):
    pass


class Cursor:
    def __init__(self, row, error=None):
        self.row, self.error = row, error

    def execute(self, sql, params):
        if self.error is not None:
            raise self.error()

    def fetchone(self):
        return self.row


class Ctx:
    def __init__(self, row, error=None, suppress=False):
        self.cursor, self.suppress = Cursor(row, error), suppress

    def __enter__(self):
        return self.cursor

    def __exit__(self, *exc):
        return self.suppress


class Conn:
    def __init__(self, row, error=None, suppress=False):
        self.args = (row, error, suppress)

    def cursor(self):
        return Ctx(*self.args)



def run(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:
            pass


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def traced_growth(call, times):
    """Bytes that `times` calls leave allocated, as tracemalloc sees them."""
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        run(call, times)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()


def assert_flat(label, call, watched, warmup=500, times=5000, rounds=3):
    """Calls `call` many times; fails if traced memory grows or a watched refcount moves.

    tracemalloc sees every thread, and under xdist the worker's messaging thread
    may receive (and keep) a message during a round; a leak grows in every round,
    so memory must grow in each of `rounds` rounds to fail.
    """
    run(call, warmup)
    gc.collect()
    before = refcounts(watched)
    growth = []
    for _ in range(rounds):
        grown = traced_growth(call, times)
        # one leaked small object per call would be well over 100 kB here
        if grown < 16 * 1024:
            break
        growth.append(grown)
    else:
        raise AssertionError(f"{label}: memory grew by {growth} bytes over {rounds} rounds of {times} calls")
    after = refcounts(watched)
    assert after == before, f"{label}: reference counts moved {[a - b for a, b in zip(after, before)]}"
