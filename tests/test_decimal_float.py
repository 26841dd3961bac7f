"""float() of a Decimal inside the figures gives exactly what float() gives: the same
float to the bit, the same errors, and the same lookup of the thread's decimal context."""

import decimal
import math
import random
import struct
import threading
from decimal import Decimal as D
from types import SimpleNamespace as NS

import pytest

import models_control as mc

vp = mc.venta_property


def exento_fact(value):
    """_get_exento_fact of a row whose st_cd_fact is -0.0: -0.0 - float(value), which is
    -float(value) exactly, zeros and their signs included."""
    row = NS(st_cd_fact=-0.0, subtotal_base_imp=value)
    venta = NS(objects=NS(filter=lambda **kw: [row]))
    return vp._get_exento_fact(NS(id=1), venta)


def bits(x):
    return struct.pack("<d", x)


def expected(value):
    return -float(value)


@pytest.mark.parametrize("text", [
    "0", "-0", "0.000", "-0.00", "0.1", "2.675", "-123456.789", "12.50",
    "9007199254740992", "-9007199254740992", "9007199254740993", "9007199254740991E-22",
    "1E+22", "1E+23", "1E-22", "1E-23", "7E+3", "9007199254740992E+22",
    "123456789.123456789", "12345678901234567890123", "0.30000000000000004441",
    "1.7976931348623157E+308", "1E+400", "-1E+400", "1E-400", "4.9406564584124654E-324",
    "Infinity", "-Infinity",
])
def test_same_float_as_float(text):
    assert bits(exento_fact(D(text))) == bits(expected(D(text)))


@pytest.mark.parametrize("text", ["NaN", "-NaN"])
def test_nan_as_float(text):
    assert math.isnan(exento_fact(D(text)))


def test_signalling_nan_raises_as_float_does():
    with pytest.raises(ValueError) as theirs:
        float(D("sNaN"))
    with pytest.raises(ValueError) as ours:
        exento_fact(D("sNaN"))
    assert str(ours.value) == str(theirs.value)


def test_many_values_near_the_limits_of_exact_conversion():
    rnd = random.Random(17)
    mismatches = []
    for _ in range(20000):
        coefficient = rnd.choice([
            rnd.randrange(10 ** rnd.randrange(1, 20)),
            rnd.randrange(2**53 - 2000, 2**53 + 2000),
            rnd.randrange(10**18, 10**19),
        ])
        exponent = rnd.randrange(-26, 27)
        value = D("%s%dE%d" % (rnd.choice("-+"), coefficient, exponent))
        if bits(exento_fact(value)) != bits(expected(value)):
            mismatches.append(value)
    assert mismatches == []


def test_a_decimal_subclass_keeps_its_own_float():
    calls = []

    class Recorded(D):
        def __float__(self):
            calls.append(self)
            return 2.5

    assert exento_fact(Recorded("1.5")) == -2.5
    assert calls == [D("1.5")]


def test_the_thread_context_is_made_at_the_conversion():
    # A thread's context is a copy of DefaultContext as it is when the thread first needs
    # one; float() of a Decimal is such a need.
    value = D("1.5")
    seen = {}
    saved = decimal.DefaultContext.prec

    def run():
        seen["figure"] = exento_fact(value)
        decimal.DefaultContext.prec = saved + 3
        seen["prec"] = decimal.getcontext().prec

    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        decimal.DefaultContext.prec = saved
    assert seen == {"figure": -1.5, "prec": saved}
