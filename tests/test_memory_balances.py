"""The sale balances and the sale balance text leave memory and reference counts flat,
on every path: both regimes, each text form, and each failure."""

import gc
import weakref
from contextlib import nullcontext
from decimal import Decimal as D

import pytest

import models_control as mc
from hosts import without_global
from leakcheck import Model, Plain, assert_flat

vp = mc.venta_property


class Payments:
    def __init__(self, suma_p):
        self.suma_p = suma_p

    def aggregate(self, **kwargs):
        return {"suma_p": self.suma_p}


class PaymentModel:
    def __init__(self, suma_p):
        self.objects = self
        self.suma_p = suma_p

    def filter(self, **kwargs):
        return Payments(self.suma_p)


def conf(**values):
    values = {"simbol": "Bs ", "decimales_mc": 2, "valor_cobro_mc": D("4.5"), "valor_cambio_mc": D("4.5"), **values}
    return Plain(**{name: (lambda value: lambda _: value)(value) for name, value in values.items()})


def company(**attrs):
    attrs = {"ajustar_deuda": True, "valor_cambiario": D("4.5"), "monto_equivalente_venta": True,
             "moneda_cambio": "USD ", **attrs}
    return Model([Plain(**attrs)])


def sale(**attrs):
    return Plain(**{"id": 7, "total_mc": D("100"), "pagado_mc": D("40"), "tasa": D("4.5"),
                    "total_cd": D("450.00"), **attrs})


SALE = sale()
UNCHANGED = sale(pagado_mc=0)
SETTLED = sale(pagado_mc=D("100"))
CENTS_OVER = sale(pagado_mc=D("100.1"))
NONE_TOTAL = sale(total_mc=None)
UNSAVED = Plain(id=None)
CONF = conf()
ZERO_RATE = conf(valor_cobro_mc=D("0"))
BAD_PLACES = conf(decimales_mc="2")
NO_SYMBOL = conf(simbol=None)
ADJUSTED = company()
ADJUSTED_OFF = company(monto_equivalente_venta=False)
PLAIN = company(ajustar_deuda=False)
PLAIN_NO_RATE = company(ajustar_deuda=False, valor_cambiario=D("0"))
NO_LABEL = company(moneda_cambio=None)
NO_SWITCH = Model([Plain(ajustar_deuda=True, valor_cambiario=D("4.5"))])
NO_COMPANY = Model([])
PAID = PaymentModel(D("100.00"))
UNPAID = PaymentModel(None)

# label, call, module name to remove for the loop (or None)
CASES = [
    ("resta adjusted", lambda: vp._get_resta(SALE, CONF, ADJUSTED, PAID), None),
    ("resta unchanged rate", lambda: vp._get_resta(UNCHANGED, CONF, ADJUSTED, PAID), None),
    ("resta plain", lambda: vp._get_resta(SALE, CONF, PLAIN, PAID), None),
    ("resta plain unpaid", lambda: vp._get_resta(SALE, CONF, PLAIN, DetallePago=UNPAID), None),
    ("resta keywords", lambda: vp._get_resta(request=SALE, Conf=CONF, Empresa=PLAIN, DetallePago=PAID), None),
    ("resta unsaved", lambda: vp._get_resta(UNSAVED, CONF, ADJUSTED, PAID), None),
    ("resta no company", lambda: vp._get_resta(SALE, CONF, NO_COMPANY, PAID), None),
    ("resta none total", lambda: vp._get_resta(NONE_TOTAL, CONF, ADJUSTED, PAID), None),
    ("resta no Sum", lambda: vp._get_resta(SALE, CONF, PLAIN, PAID), "Sum"),
    ("resta no decimal", lambda: vp._get_resta(SALE, CONF, ADJUSTED, PAID), "decimal"),
    ("resta missing parameter", lambda: vp._get_resta(SALE, CONF, Empresa=ADJUSTED), None),
    ("resta_mc adjusted", lambda: vp._get_resta_mc(SALE, CONF, ADJUSTED, None), None),
    ("resta_mc unchanged rate", lambda: vp._get_resta_mc(UNCHANGED, CONF, ADJUSTED, None), None),
    ("resta_mc settled", lambda: vp._get_resta_mc(SETTLED, CONF, ADJUSTED, None), None),
    ("resta_mc plain", lambda: vp._get_resta_mc(UNCHANGED, CONF, PLAIN, None), None),
    ("resta_mc zero rate", lambda: vp._get_resta_mc(SALE, ZERO_RATE, ADJUSTED, None), None),
    ("resta_mc zero over zero", lambda: vp._get_resta_mc(SETTLED, ZERO_RATE, ADJUSTED, None), None),
    ("resta_mc bad places", lambda: vp._get_resta_mc(SALE, BAD_PLACES, ADJUSTED, None), None),
    ("resta_mc none total", lambda: vp._get_resta_mc(NONE_TOTAL, CONF, PLAIN, None), None),
    ("resta_f three fields", lambda: vp._get_resta_f(SALE, CONF, ADJUSTED, PAID), None),
    ("resta_f two fields", lambda: vp._get_resta_f(SALE, CONF, ADJUSTED_OFF, PAID), None),
    ("resta_f negative zero", lambda: vp._get_resta_f(CENTS_OVER, CONF, ADJUSTED, PAID), None),
    ("resta_f zero literal", lambda: vp._get_resta_f(SETTLED, CONF, ADJUSTED, PAID), None),
    ("resta_f unchanged rate", lambda: vp._get_resta_f(UNCHANGED, CONF, ADJUSTED, PAID), None),
    ("resta_f plain", lambda: vp._get_resta_f(UNCHANGED, CONF, PLAIN, PAID), None),
    ("resta_f plain no rate", lambda: vp._get_resta_f(SALE, CONF, PLAIN_NO_RATE, UNPAID), None),
    ("resta_f zero rate unshown", lambda: vp._get_resta_f(SALE, ZERO_RATE, ADJUSTED_OFF, PAID), None),
    ("resta_f zero rate shown", lambda: vp._get_resta_f(SALE, ZERO_RATE, ADJUSTED, PAID), None),
    ("resta_f symbol not str", lambda: vp._get_resta_f(SALE, NO_SYMBOL, ADJUSTED, PAID), None),
    ("resta_f label not str", lambda: vp._get_resta_f(SALE, CONF, NO_LABEL, PAID), None),
    ("resta_f bad places", lambda: vp._get_resta_f(SALE, BAD_PLACES, PLAIN, PAID), None),
    ("resta_f no switch", lambda: vp._get_resta_f(SALE, CONF, NO_SWITCH, PAID), None),
    ("resta_f no company", lambda: vp._get_resta_f(SALE, CONF, NO_COMPANY, PAID), None),
    ("resta_f none total", lambda: vp._get_resta_f(NONE_TOTAL, CONF, ADJUSTED, PAID), None),
    ("resta_f no intcomma", lambda: vp._get_resta_f(SALE, CONF, ADJUSTED, PAID), "intcomma"),
    ("resta_f unsaved", lambda: vp._get_resta_f(UNSAVED, CONF, ADJUSTED, PAID), None),
    ("resta_f multiple values", lambda: vp._get_resta_f(SALE, CONF, ADJUSTED, PAID, request=SALE), None),
]


@pytest.mark.parametrize("label,call,removed", CASES, ids=[c[0] for c in CASES])
def test_calls_leave_memory_and_refcounts_flat(label, call, removed):
    row = ADJUSTED.objects.rows[0]
    watched = [SALE, UNCHANGED, SETTLED, CENTS_OVER, CONF, ADJUSTED, PLAIN, PAID, UNPAID, row, SALE.total_mc,
               SALE.pagado_mc, SALE.total_cd, row.valor_cambiario, row.moneda_cambio, call]
    with without_global(removed) if removed else nullcontext():
        assert_flat(label, call, watched)


def test_host_objects_die_when_dropped():
    request, configuration, empresa, payments = sale(), conf(), company(ajustar_deuda=False), PaymentModel(D("1"))
    refs = [weakref.ref(o) for o in (request, configuration, empresa, payments)]
    for method in (vp._get_resta, vp._get_resta_mc, vp._get_resta_f):
        method(request, configuration, empresa, payments)
    try:
        vp._get_resta_f(request, conf(simbol=None), empresa, payments)
    except TypeError:
        pass
    del request, configuration, empresa, payments
    gc.collect()
    assert [r() for r in refs] == [None, None, None, None]
