"""The sums of the client figures add their items as the built-in sum does: the same
result and type, the same additions in the same order, the same errors, whatever the
items are and whichever decimal context is current."""

import decimal
import types
from decimal import Decimal as D

import pytest

import models_control as mc

kp = mc.cliente_property


class Sale:
    __slots__ = ("deuda",)

    def __init__(self, deuda):
        self.deuda = deuda


def venta_over(items):
    sales = [Sale(x) for x in items]
    return types.SimpleNamespace(objects=types.SimpleNamespace(filter=lambda **kw: iter(sales)))


def debt_of(items):
    """_get_deuda over sales owing items, or the exception it raised as (type, text)."""
    try:
        return kp._get_deuda(types.SimpleNamespace(cedula="V-1"), venta_over(items))
    except Exception as e:  # noqa: BLE001 - the error is the observed value
        return type(e), str(e)


def reference(items):
    """What the written steps give: sum of the list, or 0 when that is false."""
    try:
        li = sum(list(items))
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return li if li else 0


class Logged(D):
    """A Decimal subclass whose additions are logged, from either side."""

    log: list = []

    def __add__(self, other):
        Logged.log.append(("add", str(self), str(other)))
        return D.__add__(self, other)

    def __radd__(self, other):
        Logged.log.append(("radd", str(other), str(self)))
        return Logged(D.__radd__(self, other))


class Refusing:
    def __radd__(self, other):
        raise ValueError("no sum with %r" % (other,))


class AddsItself:
    """Takes part in the sum through its own __radd__, giving its name."""

    def __radd__(self, other):
        return "%s+me" % (other,)


SUM_CASES = [
    ("decimals", [D("1.10"), D("2.205"), D("-0.005")]),
    ("one decimal", [D("7.5")]),
    ("decimals summing to zero", [D("1.5"), D("-1.5")]),
    ("negative zero", [D("-0")]),
    ("decimal then int and bool", [D("1.5"), 2, True]),
    ("decimal then float", [D("1.5"), 0.25]),
    ("decimal then a subclass", [D("1.5"), Logged("2.5"), D("3")]),
    ("decimal then an object of its own", [D("1.5"), AddsItself()]),
    ("decimal then a refusing object", [D("1.5"), Refusing(), D("1")]),
    ("decimal then None", [D("1.5"), None]),
    ("decimal then str", [D("1.5"), "x"]),
    ("subclass first", [Logged("2.5"), D("1.5")]),
    ("ints first", [1, D("1.5")]),
    ("floats", [0.1, 0.2, 0.3, D("1")]),
    ("ints", [1, 2, 3]),
    ("empty", []),
    ("nan", [D("1"), D("NaN")]),
    ("infinities", [D("Infinity"), D("-Infinity")]),
]


@pytest.mark.parametrize("items", [c[1] for c in SUM_CASES], ids=[c[0] for c in SUM_CASES])
def test_sum_is_the_builtins(items):
    Logged.log = []
    expected = reference(items)
    expected_log = Logged.log
    Logged.log = []
    got = debt_of(items)
    assert (type(got), repr(got)) == (type(expected), repr(expected))
    assert Logged.log == expected_log
    assert (type(debt_of(items)), repr(debt_of(items))) == (type(expected), repr(expected))


@pytest.mark.parametrize("context", [
    decimal.Context(prec=3),
    decimal.Context(prec=3, traps=[decimal.Inexact]),
    decimal.Context(rounding=decimal.ROUND_DOWN, prec=2),
    decimal.Context(traps=[decimal.InvalidOperation]),
], ids=["precision", "inexact trapped", "rounding down", "invalid trapped"])
def test_sum_follows_the_current_context(context):
    items = [D("1.234"), D("5.678"), D("Infinity"), D("-Infinity")]
    for n in (2, 4):
        with decimal.localcontext(context):
            expected = reference(items[:n])
            got = debt_of(items[:n])
            flags = {f for f, v in decimal.getcontext().flags.items() if v}
        with decimal.localcontext(context):
            reference(items[:n])
            expected_flags = {f for f, v in decimal.getcontext().flags.items() if v}
        assert (type(got), repr(got)) == (type(expected), repr(expected))
        assert flags == expected_flags


def test_items_are_added_in_order():
    log = []

    class Step(D):
        def __radd__(self, other):
            log.append(str(self))
            return D.__radd__(self, other)

    items = [D("1"), Step("2"), Step("3"), Step("4")]
    assert debt_of(items) == D("10")
    assert log == ["2", "3", "4"]
