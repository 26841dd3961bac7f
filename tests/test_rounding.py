"""round(x, 2) of an exact Decimal gives what the built-in gives under every decimal
context: the same value, the same errors when a condition is trapped, the same flags."""

import decimal
import types
from decimal import Decimal as D

import pytest

from hosts import FakeConnection, Log, module_global
import models_control as mc

vp = mc.venta_property


def outcome(read):
    try:
        result = read()
    except Exception as e:  # noqa: BLE001 - the error is the observed value
        return "raises", type(e), str(e)
    return type(result), repr(result)


def module_total(value):
    """_get_total with the row's sum value: round(value, 2) once the value is true."""
    connection = types.SimpleNamespace(cursor=lambda: FakeConnection(Log(), row=(value,)).cursor())
    with module_global("connection", connection):
        return vp._get_total(types.SimpleNamespace(id=1))


def written_total(value):
    return round(value, 2) if value else 0


VALUES = [D("1234.5650"), D("-2.675"), D("0.005"), D("1E+30"), D("1E-30"), D("-0.004"), D("12345678901234567890.123"),
          D("Infinity"), D("NaN"), D("sNaN"), D("2.5")]
CONTEXTS = [
    decimal.Context(),
    decimal.Context(prec=3),
    decimal.Context(prec=3, traps=[decimal.Inexact, decimal.Rounded, decimal.InvalidOperation]),
    decimal.Context(rounding=decimal.ROUND_DOWN, traps=[]),
    decimal.Context(Emax=10, Emin=-10, traps=[decimal.Overflow]),
]


@pytest.mark.parametrize("context", CONTEXTS, ids=["default", "precision 3", "trapping", "down, untrapped", "small"])
@pytest.mark.parametrize("value", VALUES, ids=[str(v) for v in VALUES])
def test_round_to_cents_is_the_builtins(context, value):
    with decimal.localcontext(context) as ctx:
        expected = outcome(lambda: written_total(value))
        expected_flags = {f for f, v in ctx.flags.items() if v}
    for _ in range(2):
        with decimal.localcontext(context) as ctx:
            got = outcome(lambda: module_total(value))
            flags = {f for f, v in ctx.flags.items() if v}
        assert got == expected
        assert flags == expected_flags


class OwnRounding(D):
    def __round__(self, places=None):
        return "rounded %s to %s" % (D.__str__(self), places)


def test_a_subclass_rounds_its_own_way():
    assert module_total(OwnRounding("1.234")) == "rounded 1.234 to 2"


def module_exempt(value):
    """_get_exento with the row's sum value: round(float(value), 2) once the value is true."""
    connection = types.SimpleNamespace(cursor=lambda: FakeConnection(Log(), row=(value,)).cursor())
    with module_global("connection", connection):
        return vp._get_exento(types.SimpleNamespace(id=1))


FLOATS = [2.675, -0.005, 0.125, 1e300, -1e-320, float("inf"), float("-inf"), float("nan"), D("2.675"), D("1E+400"),
          123456789.125]


@pytest.mark.parametrize("value", FLOATS, ids=[repr(v) for v in FLOATS])
def test_round_of_a_float_is_the_builtins(value):
    expected = outcome(lambda: round(float(value), 2) if value else 0)
    assert outcome(lambda: module_exempt(value)) == expected
    assert outcome(lambda: module_exempt(value)) == expected
