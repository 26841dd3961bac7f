"""A method called again and again from inside its own host stops at the interpreter's
recursion limit, as calls of a built-in function do, and gives each level back."""

import functools
import threading
import traceback

import models_control as mc

vp = mc.venta_property


class Reentrant:
    """A sale whose id calls the figure on itself again, with no Python frame between
    (a C callable as the property's getter), so only the C recursion count stops it."""

    id = property(functools.partial(vp._get_total_desc))


def depth_reached():
    try:
        vp._get_total_desc(Reentrant())
    except RecursionError as e:
        assert "maximum recursion depth exceeded" in str(e)
        names = [fs.name for fs in traceback.extract_tb(e.__traceback__)]
        return names.count("models_control.venta_property._get_total_desc")
    raise AssertionError("no RecursionError")


def test_reentry_stops_at_the_limit_and_gives_each_level_back():
    found = []

    def run():
        found.extend(depth_reached() for _ in range(3))

    # A stack of its own, large enough for the interpreter's C recursion limit.
    saved = threading.stack_size(256 * 1024 * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(saved)
    assert len(found) == 3 and found[0] > 10
    assert found[1] == found[0] and found[2] == found[0]
