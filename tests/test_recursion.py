"""The call boundary counts each call as one level of the interpreter's C recursion,
as calls of a built-in function do: a method re-entered from its own host stops with
RecursionError, and every call, however it ends, gives its level back."""

import subprocess
import sys
import textwrap
from decimal import Decimal as D

import pytest

import models_control as mc

vp = mc.venta_property

# More calls than any supported interpreter's C recursion limit allows levels, so one
# level kept per call would end in RecursionError well before the loop does.
CALLS = 30_000


class Sale:
    def __init__(self, **values):
        self.__dict__.update(values)


class Failing:
    @property
    def id(self):
        raise KeyError("id")


def returns():
    assert vp._get_total_desc(Sale(id=1, total_sd=D("10.00"), desc=D("1.00"))) == D("9.00")


def host_raises():
    with pytest.raises(KeyError):
        vp._get_total_desc(Failing())


def wrong_count():
    with pytest.raises(TypeError):
        vp._get_total_desc()


def by_keyword():
    assert mc.cliente_property._get_ncompras(request=Sale(cedula=None), Venta=None) == 0


@pytest.mark.parametrize("call", [returns, host_raises, wrong_count, by_keyword], ids=lambda f: f.__name__)
def test_every_call_gives_its_level_back(call):
    for _ in range(CALLS):
        call()
    # A recursion that fits the limit still fits afterwards.
    depth = sys.getrecursionlimit() // 2

    def down(n):
        return 0 if n == 0 else 1 + down(n - 1)

    assert down(depth) == depth


# In a child process: at the C recursion limit the interpreter's own unwinding runs
# whatever hooks the test runner installed, which are no part of this.
REENTRY = textwrap.dedent(
    """
    import functools, re, sys, threading, traceback
    import models_control as mc

    vp = mc.venta_property

    class Reentrant:
        # id calls the figure on the same object again, with no Python frame between
        # (a C callable as the property's getter), so only the C recursion count stops it.
        id = property(functools.partial(vp._get_total_desc))

    def depth_reached():
        try:
            vp._get_total_desc(Reentrant())
        except RecursionError as e:
            # From 3.14 the C recursion limit is the thread's stack, and the text says so.
            if sys.version_info >= (3, 14):
                expected = r"Stack overflow \\(used \\d+ kB\\) while calling a Python object"
            else:
                expected = r"maximum recursion depth exceeded"
            assert re.search(expected, str(e)), e
            names = [fs.name for fs in traceback.extract_tb(e.__traceback__)]
            return names.count("models_control.venta_property._get_total_desc")
        raise AssertionError("no RecursionError")

    found = []
    threading.stack_size(256 * 1024 * 1024)
    t = threading.Thread(target=lambda: found.extend(depth_reached() for _ in range(4)))
    t.start()
    t.join()
    print(found)
    """
)


def test_reentry_stops_at_the_limit_with_the_same_depth_each_time():
    out = subprocess.run([sys.executable, "-c", REENTRY], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    found = eval(out.stdout.strip().splitlines()[-1])
    assert len(found) == 4, found
    # From 3.14 the limit is a stack address, and the calling line's first run takes more
    # stack than its later ones (one level less). The later runs must agree exactly.
    found = found[1:] if sys.version_info >= (3, 14) else found[:3]
    assert found[0] > 10, found
    assert found[1] == found[0] and found[2] == found[0], found
