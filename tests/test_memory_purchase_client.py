"""Purchase and client figures: many calls, successful and failing alike, leave memory and
reference counts flat."""

import gc
import weakref
from contextlib import nullcontext
from decimal import Decimal as D

import pytest

import models_control as mc
from hosts import module_global, without_global
from leakcheck import Conn, Model, Plain, assert_flat

cp, kp = mc.compra_property, mc.cliente_property


class Payments:
    """DetallePagoCompra: filter(...).aggregate(...) gives `result`."""

    def __init__(self, result):
        self.objects = self
        self.result = result

    def filter(self, **kwargs):
        return self

    def aggregate(self, **kwargs):
        return dict(self.result)


class Counted:
    """Venta for the count: filter(...).count() gives `n`."""

    def __init__(self, n):
        self.objects = self
        self.n = n

    def filter(self, *args, **kwargs):
        return self

    def count(self):
        return self.n


def symbol(_):
    return "Bs "


CONF = Plain(simbol=symbol)
BAD_CONF = Plain(simbol=lambda _: 5)
SHOWN = Model([Plain(monto_equivalente_compra=True, precio_otra_moneda=True, valor_cambiario=D("36.50"),
                     moneda_cambio="USD ")])
HIDDEN = Model([Plain(monto_equivalente_compra=False, precio_otra_moneda=False, valor_cambiario=D("0"),
                      moneda_cambio="USD ")])
NO_RATE = Model([Plain(monto_equivalente_compra=True, valor_cambiario=D("0"), moneda_cambio="USD ")])
NO_LABEL = Model([Plain(monto_equivalente_compra=True, precio_otra_moneda=True, valor_cambiario=D("2"),
                        moneda_cambio=None)])
EMPTY = Model([])

UNSAVED = Plain(id=None)
ROW = (D("193.205"),)
ADJUSTED = Plain(id=4, ajustar_deuda=True, total_mc=D("193.20"), pagado_mc=D("100"), tasa_deuda=D("36.50"))
NO_TASA = Plain(id=4, ajustar_deuda=True, total_mc=D("16"), pagado_mc=D("0"), tasa_deuda=D("0"))
NEG_ZERO = Plain(id=4, ajustar_deuda=True, total_mc=D("10"), pagado_mc=D("10.01"), tasa_deuda=D("50"))
PLAIN = Plain(id=4, ajustar_deuda=False, total_cd=D("2007.50"), pagado=D("1000.00"))
PLAIN_NONE = Plain(id=4, ajustar_deuda=False, total_cd=None, pagado=D("1"))
PLAIN_TEXT = Plain(id=4, ajustar_deuda=False, total_cd="abc", pagado=D("1"))
PAID = Payments({"suma_p": D("100.004")})
UNPAID = Payments({"suma_p": None})
NO_KEY = Payments({"other": 1})
NOT_A_NUMBER = Payments({"suma_p": "n/a"})

CLIENT = Plain(cedula="V-1", consumos_local=D("-1234.567"), consumos_mc=D("-33.82"), deuda=D("-0.50"),
               deuda_mc=D("-0.01"))
NONE_FIGURES = Plain(cedula="V-1", consumos_local=None, consumos_mc=None, deuda=None, deuda_mc=None)
NO_CEDULA = Plain(cedula=None)
SALES = Model([Plain(total_cd=D("1.50"), total_mc=D("0.04"), deuda=D("-0.25"), deuda_mc=D("0.01")),
               Plain(total_cd=D("2.25"), total_mc=D("0.06"), deuda=D("0.25"), deuda_mc=D("-0.01"))])
NO_SALES = Model([])
BAD_SALES = Model([Plain(total_cd=None, total_mc=None, deuda=None, deuda_mc=None)])
BARE_SALES = Model([Plain()])

# label, call, rebinding of `connection` (or None)
CASES = [
    ("total_mc", lambda: cp._get_total_mc(ADJUSTED), Conn(ROW)),
    ("total_mc null", lambda: cp._get_total_mc(ADJUSTED), Conn((None,))),
    ("total_mc db error", lambda: cp._get_total_mc(ADJUSTED), Conn(None, ValueError)),
    ("total_mc suppressed", lambda: cp._get_total_mc(ADJUSTED), Conn(None, ValueError, True)),
    ("total_mc unsaved", lambda: cp._get_total_mc(UNSAVED), None),
    ("pagado", lambda: cp._get_pagado(ADJUSTED, PAID), None),
    ("pagado keywords", lambda: cp._get_pagado(request=ADJUSTED, DetallePagoCompra=UNPAID), None),
    ("pagado no key", lambda: cp._get_pagado(ADJUSTED, NO_KEY), None),
    ("pagado not a number", lambda: cp._get_pagado(ADJUSTED, NOT_A_NUMBER), None),
    ("pagado_mc", lambda: cp._get_pagado_mc(ADJUSTED, PAID), None),
    ("pagado_mc none", lambda: cp._get_pagado_mc(ADJUSTED, UNPAID), None),
    ("pagado_mc unsaved", lambda: cp._get_pagado_mc(UNSAVED, PAID), None),
    ("resta adjusted", lambda: cp._get_resta(ADJUSTED, SHOWN, None), None),
    ("resta no tasa", lambda: cp._get_resta(NO_TASA, SHOWN, None), None),
    ("resta plain", lambda: cp._get_resta(PLAIN, Empresa=SHOWN, DetallePagoCompra=None), None),
    ("resta no company", lambda: cp._get_resta(PLAIN, EMPTY, None), None),
    ("resta none", lambda: cp._get_resta(PLAIN_NONE, SHOWN, None), None),
    ("resta text", lambda: cp._get_resta(PLAIN_TEXT, SHOWN, None), None),
    ("resta wrong call", lambda: cp._get_resta(PLAIN, SHOWN), None),
    ("resta_f adjusted", lambda: cp._get_resta_f(ADJUSTED, CONF, SHOWN, None), None),
    ("resta_f adjusted hidden", lambda: cp._get_resta_f(ADJUSTED, CONF, HIDDEN, None), None),
    ("resta_f zero literal", lambda: cp._get_resta_f(NO_TASA, CONF, SHOWN, None), None),
    ("resta_f negative zero", lambda: cp._get_resta_f(NEG_ZERO, CONF, SHOWN, None), None),
    ("resta_f plain", lambda: cp._get_resta_f(PLAIN, CONF, SHOWN, None), None),
    ("resta_f plain no rate", lambda: cp._get_resta_f(PLAIN, CONF, NO_RATE, None), None),
    ("resta_f plain hidden", lambda: cp._get_resta_f(PLAIN, CONF, HIDDEN, None), None),
    ("resta_f no company", lambda: cp._get_resta_f(ADJUSTED, CONF, EMPTY, None), None),
    ("resta_f no label", lambda: cp._get_resta_f(PLAIN, CONF, NO_LABEL, None), None),
    ("resta_f bad symbol", lambda: cp._get_resta_f(ADJUSTED, BAD_CONF, SHOWN, None), None),
    ("resta_f none", lambda: cp._get_resta_f(PLAIN_NONE, CONF, SHOWN, None), None),
    ("ncompras", lambda: kp._get_ncompras(CLIENT, Counted(3)), None),
    ("ncompras zero", lambda: kp._get_ncompras(CLIENT, Venta=Counted(0)), None),
    ("ncompras no cedula", lambda: kp._get_ncompras(NO_CEDULA, Counted(3)), None),
    ("ncompras no manager", lambda: kp._get_ncompras(CLIENT, Plain()), None),
    ("consumos_local", lambda: kp._get_consumos_local(CLIENT, SALES), None),
    ("consumos_local none", lambda: kp._get_consumos_local(CLIENT, NO_SALES), None),
    ("consumos_local bad row", lambda: kp._get_consumos_local(CLIENT, BAD_SALES), None),
    ("consumos_mc", lambda: kp._get_consumos_mc(CLIENT, SALES), None),
    ("consumos_mc bare row", lambda: kp._get_consumos_mc(CLIENT, BARE_SALES), None),
    ("deuda zero sum", lambda: kp._get_deuda(CLIENT, SALES), None),
    ("deuda bad row", lambda: kp._get_deuda(CLIENT, BAD_SALES), None),
    ("deuda_mc", lambda: kp._get_deuda_mc(CLIENT, SALES), None),
    ("deuda_mc no cedula", lambda: kp._get_deuda_mc(NO_CEDULA, SALES), None),
    ("consumos", lambda: kp._get_consumos(CLIENT, None, SHOWN, CONF), None),
    ("consumos hidden", lambda: kp._get_consumos(CLIENT, None, HIDDEN, CONF), None),
    ("consumos no company", lambda: kp._get_consumos(CLIENT, None, EMPTY, CONF), None),
    ("consumos none", lambda: kp._get_consumos(NONE_FIGURES, None, SHOWN, CONF), None),
    ("consumos no label", lambda: kp._get_consumos(CLIENT, None, NO_LABEL, CONF), None),
    ("por_cancelar negative zero", lambda: kp._get_por_cancelar(CLIENT, None, SHOWN, CONF), None),
    ("por_cancelar hidden", lambda: kp._get_por_cancelar(NONE_FIGURES, None, HIDDEN, CONF), None),
    ("por_cancelar bad symbol", lambda: kp._get_por_cancelar(CLIENT, None, SHOWN, BAD_CONF), None),
    ("por_cancelar no cedula", lambda: kp._get_por_cancelar(NO_CEDULA, None, SHOWN, CONF), None),
    ("por_cancelar keywords", lambda: kp._get_por_cancelar(CLIENT, Cliente=None, Empresa=SHOWN, Conf=CONF), None),
]

WATCHED = [CONF, BAD_CONF, SHOWN, HIDDEN, NO_RATE, NO_LABEL, EMPTY, UNSAVED, ROW, ROW[0], ADJUSTED, NO_TASA,
           NEG_ZERO, PLAIN, PLAIN_NONE, PLAIN_TEXT, PAID, UNPAID, NO_KEY, NOT_A_NUMBER, CLIENT, NONE_FIGURES,
           NO_CEDULA, SALES, NO_SALES, BAD_SALES, BARE_SALES, ADJUSTED.total_mc, ADJUSTED.tasa_deuda,
           PLAIN.total_cd, CLIENT.consumos_local, CLIENT.deuda, SHOWN.objects.rows[0]]


@pytest.mark.parametrize("label,call,conn", CASES, ids=[c[0] for c in CASES])
def test_calls_leave_memory_and_refcounts_flat(label, call, conn):
    with module_global("connection", conn) if conn else nullcontext():
        assert_flat(label, call, WATCHED + [call])


NAME_ERRORS = [
    ("connection", lambda: cp._get_total_mc(ADJUSTED)),
    ("Sum", lambda: cp._get_pagado(ADJUSTED, PAID)),
    ("decimal", lambda: cp._get_resta_f(PLAIN, CONF, SHOWN, None)),
    ("intcomma", lambda: cp._get_resta_f(ADJUSTED, CONF, SHOWN, None)),
    ("Q", lambda: kp._get_ncompras(CLIENT, Counted(1))),
    ("intcomma", lambda: kp._get_consumos(CLIENT, None, SHOWN, CONF)),
]


@pytest.mark.parametrize("name,call", NAME_ERRORS, ids=[n for n, _ in NAME_ERRORS])
def test_name_error_paths_are_flat(name, call):
    with without_global(name):
        with pytest.raises(NameError):
            call()
        assert_flat("no " + name, call, WATCHED, 1000, 10000)


def test_host_objects_die_when_dropped():
    purchase = Plain(id=3, ajustar_deuda=False, total_cd=D("5"), pagado=D("1"))
    client = Plain(cedula="V-1", consumos_local=D("1"), consumos_mc=D("2"))
    company = Model([Plain(monto_equivalente_compra=True, precio_otra_moneda=True, valor_cambiario=D("2"),
                           moneda_cambio="USD ")])
    sales = Model([Plain(total_cd=D("1"))])
    conf = Plain(simbol=symbol)
    refs = [weakref.ref(o) for o in (purchase, client, company, sales, conf)]
    cp._get_resta_f(purchase, conf, company, None)
    kp._get_consumos(client, None, company, conf)
    kp._get_consumos_local(client, sales)
    with pytest.raises(TypeError):
        kp._get_consumos(Plain(cedula="V-1", consumos_local=None), None, company, conf)
    del purchase, client, company, sales, conf
    gc.collect()
    assert [r() for r in refs] == [None] * 5
