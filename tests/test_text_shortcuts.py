"""The client's consumption text built from amounts of every kind gives what its written
steps give: str() of exact and derived values, the comparison with 0 of exact and derived
Decimals (NaNs and signalling contexts included) and the last two characters of the
decimals, with the same errors and the same decimal flags."""

import decimal
import types
from decimal import Decimal as D

import pytest
from django.contrib.humanize.templatetags.humanize import intcomma

import models_control as mc

kp = mc.cliente_property


def written(request, Empresa, Conf):
    """_get_consumos as its steps read, with round and intcomma as the module has them."""
    if request.cedula != None:  # noqa: E711 - the written comparison
        emp = Empresa.objects.all()[0]
        if emp.precio_otra_moneda:
            simbolo = Conf.simbol("")
            x = round(request.consumos_local, 2)
            if x < 0 and int(x) == 0:
                entero = "-0"
            else:
                entero = intcomma(int(x))
            c = simbolo + "%s,%s (%s)" % (entero, ("%0.2f" % x)[-2:], emp.moneda_cambio + str(request.consumos_mc))
        else:
            c = str(request.consumos_local)
        if c:
            return c
        return 0
    return 0


def outcome(f, *args):
    try:
        result = f(*args)
    except Exception as e:  # noqa: BLE001 - the error is the observed value
        return "raises", type(e), str(e)
    return type(result), repr(result)


def hosts(local, mc_amount, other_currency=True):
    emp = types.SimpleNamespace(precio_otra_moneda=other_currency, moneda_cambio="USD ")
    Empresa = types.SimpleNamespace(objects=types.SimpleNamespace(all=lambda: [emp]))
    Conf = types.SimpleNamespace(simbol=lambda s: "Bs " + s)
    request = types.SimpleNamespace(cedula="V-1", consumos_local=local, consumos_mc=mc_amount)
    return request, Empresa, Conf


class Labelled(D):
    def __str__(self):
        return "labelled " + D.__str__(self)


class Shouting(str):
    def __str__(self):
        return self.upper()


class Fixed:
    """An amount whose round() gives a value of its own kind."""

    def __init__(self, value):
        self.value = value

    def __round__(self, places):
        return self.value


class Odd:
    """Not negative, 7 as an int, and a list of characters as the "%0.2f" operand."""

    def __lt__(self, other):
        return False

    def __int__(self):
        return 7

    def __rmod__(self, fmt):
        return list("seven")


AMOUNTS = [
    ("decimal", D("1234.567"), D("12.50")),
    ("negative above -1", D("-0.504"), D("-0.01")),
    ("negative zero", D("-0"), D("0")),
    ("negative", D("-3.5"), D("1")),
    ("exchange as str", D("1"), "12.50"),
    ("exchange as empty str", D("1"), ""),
    ("exchange as str subclass", D("1"), Shouting("abc")),
    ("exchange as Decimal subclass", D("1"), Labelled("2.5")),
    ("exchange as int", D("1"), 3),
    ("amount as Decimal subclass", Labelled("-0.25"), D("1")),
    ("float amount", -0.25, 1.5),
    ("int amount", -3, D("1")),
    ("nan", D("NaN"), D("1")),
    ("signalling nan", D("sNaN"), D("1")),
    ("infinite", D("-Infinity"), D("1")),
    ("one decimal shown", Fixed(D("0.5")), D("1")),
    ("derived amount", Fixed(Odd()), D("1")),
]


@pytest.mark.parametrize("local, exchange", [a[1:] for a in AMOUNTS], ids=[a[0] for a in AMOUNTS])
@pytest.mark.parametrize("context", [
    decimal.Context(),
    decimal.Context(traps=[]),
    decimal.Context(prec=2, traps=[decimal.Inexact, decimal.Rounded]),
], ids=["default", "nothing trapped", "inexact trapped"])
def test_text_is_the_written_steps(local, exchange, context):
    for other_currency in (True, False):
        args = hosts(local, exchange, other_currency)
        with decimal.localcontext(context) as ctx:
            expected = outcome(written, *args)
            expected_flags = {f for f, v in ctx.flags.items() if v}
        for _ in range(2):
            with decimal.localcontext(context) as ctx:
                got = outcome(kp._get_consumos, args[0], None, args[1], args[2])
                flags = {f for f, v in ctx.flags.items() if v}
            assert got == expected
            assert flags == expected_flags


@pytest.mark.parametrize("local", [D("5"), "", Shouting("text"), Labelled("1.5"), 0, D("0")],
                         ids=["decimal", "empty str", "str subclass", "Decimal subclass", "int 0", "Decimal 0"])
def test_plain_text_is_str_of_the_amount(local):
    args = hosts(local, D("1"), other_currency=False)
    assert outcome(kp._get_consumos, args[0], None, args[1], args[2]) == outcome(written, *args)
