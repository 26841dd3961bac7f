"""Hostile hosts: random calls and host objects that misbehave at random points.

Every call must return or raise an ordinary Python exception carrying the method's
traceback entry; an error raised by the host must arrive as the very object raised;
no host object may outlive the call (a leaked reference keeps it alive).

HYPOTHESIS_PROFILE=long gives a longer run (see conftest.py).
"""

import decimal
import gc
import traceback
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import models_control as mc
from hosts import module_global

FUNCTION = type(mc.venta_property._get_total)
METHODS = [(cls, name) for cls in ("venta_func", "venta_property", "compra_property", "cliente_property")
           for name, f in vars(getattr(mc, cls)).items() if isinstance(f, FUNCTION)]
GLOBALS = ["connection", "decimal", "Sum", "Q", "intcomma"]


class HostError(Exception):
    """Raised by hostile objects; each instance is recorded so its identity can be checked."""


class Hostile:
    """Every operation draws its outcome: a value of some type, another hostile object, or a raise."""

    def __init__(self, world, depth=0):
        self._world = world
        self._depth = depth
        world.made.append(weakref.ref(self))

    def _outcome(self, op):
        return self._world.outcome(op, self._depth)

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return self._outcome(("getattr", name))

    def __call__(self, *args, **kwargs):
        return self._outcome(("call",))

    def __bool__(self):
        return self._world.typed("bool", bool)

    def __len__(self):
        return self._world.typed("len", int)

    def __iter__(self):
        return iter(self._world.items(self._depth))

    def __getitem__(self, key):
        return self._outcome(("getitem",))

    def __enter__(self):
        return self._outcome(("enter",))

    def __exit__(self, *exc):
        return self._outcome(("exit",))

    def __str__(self):
        return self._world.typed("str", str)

    def __float__(self):
        return self._world.typed("float", float)

    def __int__(self):
        return self._world.typed("int", int)

    def __index__(self):
        return self._world.typed("index", int)

    def __round__(self, *args):
        return self._outcome(("round",))

    def __hash__(self):
        return id(self) >> 4

    def _binary(op):
        def method(self, other):
            return self._outcome((op,))
        method.__name__ = f"__{op}__"
        return method

    for _op in ("eq", "ne", "lt", "le", "gt", "ge", "add", "radd", "sub", "rsub", "mul", "rmul",
                "truediv", "rtruediv", "mod", "rmod"):
        locals()[f"__{_op}__"] = _binary(_op)
    del _op, _binary

    def __neg__(self):
        return self._outcome(("neg",))

    def __invert__(self):
        return self._outcome(("invert",))


class World:
    """One example's source of outcomes, drawn lazily from hypothesis data."""

    SCALARS = [None, 0, 1, -1, 2, 1015, 0.0, -0.5, 2.675, True, False, "", "x", "%s", b"x",
               decimal.Decimal("0"), decimal.Decimal("-0.50"), decimal.Decimal("1234567.891"),
               decimal.Decimal("NaN"), decimal.Decimal("Infinity"), (), (None,), [], {}, object(),
               HostError, int, decimal.Decimal]

    def __init__(self, data):
        self.data = data
        self.made = []
        self.raised = []

    def _raise(self, op):
        error = HostError(op)
        self.raised.append(error)
        raise error

    def outcome(self, op, depth):
        kind = self.data.draw(st.sampled_from(["raise", "value", "hostile"] if depth < 3 else ["raise", "value"]))
        if kind == "raise":
            self._raise(op)
        if kind == "hostile":
            return Hostile(self, depth + 1)
        return self.data.draw(st.sampled_from(self.SCALARS))

    def typed(self, op, kind):
        # What Python requires of the special method, or something it will reject.
        choice = self.data.draw(st.sampled_from(["raise", "typed", "wrong"]))
        if choice == "raise":
            self._raise(op)
        if choice == "wrong":
            return self.data.draw(st.sampled_from(self.SCALARS))
        if kind is bool:
            return self.data.draw(st.booleans())
        if kind is int:
            return self.data.draw(st.integers(-3, 3))
        if kind is float:
            return self.data.draw(st.floats(allow_nan=True, allow_infinity=True))
        return self.data.draw(st.sampled_from(["", "x", "-0", "1,234"]))

    def items(self, depth):
        if self.data.draw(st.booleans()):
            self._raise(("iter",))
        n = self.data.draw(st.integers(0, 3))
        return [self.outcome(("item",), depth) for _ in range(n)]

    def argument(self):
        if self.data.draw(st.integers(0, 4)) == 0:
            return self.data.draw(st.sampled_from(self.SCALARS))
        return Hostile(self)


def check_outcome(call, entry, world):
    try:
        call()
    except HostError as e:
        assert any(e is r for r in world.raised), "a host error was replaced by a copy"
        names = [fs.name for fs in traceback.extract_tb(e.__traceback__)]
        assert entry in names, names
    except Exception as e:
        assert not isinstance(e, SystemError), repr(e)
        names = [fs.name for fs in traceback.extract_tb(e.__traceback__)]
        assert entry in names, (repr(e), names)


@pytest.mark.parametrize("cls,name", METHODS, ids=[f"{c}.{n}" for c, n in METHODS])
@settings(suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large], deadline=None)
@given(data=st.data())
def test_hostile_hosts_never_crash_or_leak(cls, name, data):
    f = vars(getattr(mc, cls))[name]
    params = list(f.__code__.co_varnames[: f.__code__.co_argcount])
    entry = f"models_control.{cls}.{name}"
    world = World(data)

    # Argument shape: usually right, sometimes too few or too many, duplicated or odd keys.
    npos = data.draw(st.integers(0, len(params) + 1))
    args = [world.argument() for _ in range(npos)]
    kwargs = {}
    for key in data.draw(st.lists(st.sampled_from(params + ["extra", 1, b"k"]), max_size=len(params) + 1,
                                  unique=True)):
        kwargs[key] = world.argument()
    if data.draw(st.booleans()):
        kwargs = {k: v for k, v in kwargs.items() if k in params[npos:]}
        args += [world.argument() for _ in params[npos + len(kwargs):]][: max(0, len(params) - npos - len(kwargs))]
    rebound = {g: Hostile(world) for g in GLOBALS if data.draw(st.integers(0, 3)) == 0}

    if all(isinstance(k, str) for k in kwargs):
        call = lambda: f(*args, **kwargs)
    else:
        # CPython's own ** rejects such keys before the method runs; tp_call does not.
        call = lambda: FUNCTION.__call__(f, *args, **kwargs)

    with module_global_many(rebound):
        check_outcome(call, entry, world)

    # drop every reference this frame holds to the hosts
    args = kwargs = call = rebound = None
    made, world.made = world.made, []
    world.raised.clear()
    if any(r() is not None for r in made):
        # only cycles may keep them now; a full collection is slow, so only when needed
        gc.collect()
    alive = [r() for r in made if r() is not None]
    assert not alive, f"{len(alive)} host object(s) kept alive after the call"


class module_global_many:
    def __init__(self, values):
        self.blocks = [module_global(k, v) for k, v in values.items()]

    def __enter__(self):
        for b in self.blocks:
            b.__enter__()

    def __exit__(self, *exc):
        for b in reversed(self.blocks):
            b.__exit__(*exc)
        self.blocks.clear()
