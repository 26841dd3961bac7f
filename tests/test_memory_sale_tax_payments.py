"""Exempt, tax and payment figures leave memory and reference counts flat, on success and on failure."""

import decimal
import gc
import weakref
from contextlib import nullcontext
from decimal import Decimal as D

import pytest

import models_control as mc
from hosts import module_global, without_global
from leakcheck import Conn, Model, Plain, assert_flat

vp = mc.venta_property


class Sums:
    """A payment model whose query set aggregates to fixed sums (None for keys it lacks)."""

    def __init__(self, **sums):
        self.sums = sums
        self.objects = self

    def filter(self, **kwargs):
        return self

    def aggregate(self, **kwargs):
        return {k: self.sums.get(k) for k in kwargs}


class Missing(Sums):
    def aggregate(self, **kwargs):
        return {}


SALE = Plain(id=5, total_sd=D("167.00"), total_cd_sin_ret=D("162.00"), iva=D("12.00"), no_gravadas=D("50.00"))
INT_RATE = Plain(id=5, total_sd=D("112.00"), total_cd_sin_ret=D("112.00"), iva=12, no_gravadas=0)
NO_RATE = Plain(id=5, total_sd=D("1"), total_cd_sin_ret=D("1"), iva=D("-100"), no_gravadas=0)
ZERO_TOTAL = Plain(id=5, total_sd=D("0.00"), total_cd_sin_ret=D("0.00"))
UNSAVED = Plain(id=None)
EXEMPT = (D("50.00"),)
NULL_ROW = (None,)
INVOICED = Model([Plain(st_cd_fact=112.0, subtotal_base_imp=D("100.00"), st_cd_fact_mc=D("11.20"),
                        subtotal_base_imp_mc=D("10.00"))])
INVOICED_DECIMAL = Model([Plain(st_cd_fact=D("112"), subtotal_base_imp=D("100.00"), st_cd_fact_mc=None,
                                subtotal_base_imp_mc=D("10.00"))])
DELETED = Model([])
PAID = Sums(suma_p=D("100.004"), suma_variante=D("2.50"))
PAID_NO_CHANGE = Sums(suma_p=D("45.00"))
UNPAID = Sums()
BAD_KEYS = Missing()
PAYMENTS = Model([Plain(pagado_mc=D("10.50")), Plain(pagado_mc=D("4.25"))])
FLOAT_PAYMENTS = Model([Plain(pagado_mc=0.1), Plain(pagado_mc=0.2)])
MIXED_PAYMENTS = Model([Plain(pagado_mc=D("1")), Plain(pagado_mc=0.5)])
NONE_PAYMENT = Model([Plain(pagado_mc=None)])
BROKEN = Model(error=ValueError)

TAX = [vp._get_stotal_sd, vp._get_stotal_cd, vp._get_stotal_base_imp, vp._get_no_gravadas, vp._get_iva]

# label, call, rebinding of `connection` (or None)
CASES = [
    ("exento", lambda: vp._get_exento(SALE), Conn((D("2.675"),))),
    ("exento null", lambda: vp._get_exento(SALE), Conn(NULL_ROW)),
    ("exento db error", lambda: vp._get_exento(SALE), Conn(None, ValueError)),
    ("exento suppressed", lambda: vp._get_exento(SALE), Conn(None, ValueError, True)),
    ("exento no row", lambda: vp._get_exento(SALE), Conn(None)),
    ("exento unsaved", lambda: vp._get_exento(UNSAVED), None),
    ("exento_fact", lambda: vp._get_exento_fact(SALE, INVOICED), None),
    ("exento_fact keywords", lambda: vp._get_exento_fact(request=SALE, Venta=INVOICED), None),
    ("exento_fact decimal minus float", lambda: vp._get_exento_fact(SALE, INVOICED_DECIMAL), None),
    ("exento_fact deleted", lambda: vp._get_exento_fact(SALE, DELETED), None),
    ("exento_fact broken", lambda: vp._get_exento_fact(SALE, BROKEN), None),
    ("exento_fact_mc", lambda: vp._get_exento_fact_mc(SALE, INVOICED), None),
    ("exento_fact_mc none", lambda: vp._get_exento_fact_mc(SALE, INVOICED_DECIMAL), None),
    ("exento_fact_mc deleted", lambda: vp._get_exento_fact_mc(SALE, DELETED), None),
    ("exento_fact_mc unsaved", lambda: vp._get_exento_fact_mc(UNSAVED, DELETED), None),
    ("pagado", lambda: vp._get_pagado(SALE, PAID), None),
    ("pagado unpaid", lambda: vp._get_pagado(SALE, UNPAID), None),
    ("pagado key error", lambda: vp._get_pagado(SALE, BAD_KEYS), None),
    ("pagado broken", lambda: vp._get_pagado(SALE, BROKEN), None),
    ("pagado unsaved", lambda: vp._get_pagado(UNSAVED, PAID), None),
    ("pagado_mc", lambda: vp._get_pagado_mc(SALE, DetallePago=PAID), None),
    ("pagado_mc no change", lambda: vp._get_pagado_mc(SALE, PAID_NO_CHANGE), None),
    ("pagado_mc unpaid", lambda: vp._get_pagado_mc(SALE, UNPAID), None),
    ("pagado_mc key error", lambda: vp._get_pagado_mc(SALE, BAD_KEYS), None),
    ("pagado_exacto_mc", lambda: vp._get_pagado_exacto_mc(SALE, PAYMENTS), None),
    ("pagado_exacto_mc floats", lambda: vp._get_pagado_exacto_mc(SALE, FLOAT_PAYMENTS), None),
    ("pagado_exacto_mc mixed", lambda: vp._get_pagado_exacto_mc(SALE, MIXED_PAYMENTS), None),
    ("pagado_exacto_mc none", lambda: vp._get_pagado_exacto_mc(SALE, NONE_PAYMENT), None),
    ("pagado_exacto_mc broken", lambda: vp._get_pagado_exacto_mc(SALE, BROKEN), None),
    ("pagado_exacto_mc missing parameter", lambda: vp._get_pagado_exacto_mc(SALE), None),
]
for f in TAX:
    n = f.__name__
    CASES += [
        (f"{n} exempt", lambda f=f: f(SALE), Conn(EXEMPT)),
        (f"{n} null", lambda f=f: f(SALE), Conn(NULL_ROW)),
        (f"{n} int rate exempt", lambda f=f: f(INT_RATE), Conn(EXEMPT)),
        (f"{n} int rate null", lambda f=f: f(INT_RATE), Conn(NULL_ROW)),
        (f"{n} rate -100", lambda f=f: f(NO_RATE), Conn(NULL_ROW)),
        (f"{n} db error", lambda f=f: f(SALE), Conn(None, ValueError)),
        (f"{n} suppressed", lambda f=f: f(SALE), Conn(None, ValueError, True)),
        (f"{n} no row", lambda f=f: f(SALE), Conn(None)),
        (f"{n} zero total", lambda f=f: f(ZERO_TOTAL), None),
        (f"{n} unsaved", lambda f=f: f(UNSAVED), None),
        (f"{n} keywords", lambda f=f: f(request=SALE), None),
    ]

WATCHED = [SALE, INT_RATE, NO_RATE, UNSAVED, EXEMPT, EXEMPT[0], NULL_ROW, INVOICED, INVOICED.objects.rows[0],
           DELETED, PAID, PAID.sums["suma_p"], PAID.sums["suma_variante"], UNPAID, PAYMENTS,
           PAYMENTS.objects.rows[0].pagado_mc, SALE.total_cd_sin_ret, SALE.iva, SALE.no_gravadas]


@pytest.mark.parametrize("label,call,conn", CASES, ids=[c[0] for c in CASES])
def test_calls_leave_memory_and_refcounts_flat(label, call, conn):
    with module_global("connection", conn) if conn else nullcontext():
        assert_flat(label, call, WATCHED + [call])


@pytest.mark.parametrize("name,call,conn", [
    ("decimal", lambda: vp._get_stotal_cd(SALE), Conn(EXEMPT)),
    ("decimal", lambda: vp._get_pagado(SALE, PAID), None),
    ("Sum", lambda: vp._get_pagado_mc(SALE, PAID), None),
    ("connection", lambda: vp._get_iva(SALE), None),
], ids=["tax decimal", "pagado decimal", "pagado_mc Sum", "iva connection"])
def test_name_error_paths_are_flat(name, call, conn):
    with module_global("connection", conn) if conn else nullcontext(), without_global(name):
        with pytest.raises(NameError):
            call()
        assert_flat(f"no {name}", call, WATCHED, 1000, 10000)


def test_decimal_context_errors_are_flat():
    # a trapped signal raises from inside the decimal module
    with module_global("connection", Conn(EXEMPT)), decimal.localcontext() as ctx:
        ctx.traps[decimal.Inexact] = True
        with pytest.raises(decimal.Inexact):
            vp._get_iva(SALE)
        assert_flat("inexact", lambda: vp._get_iva(SALE), WATCHED, 1000, 10000)


def test_host_objects_die_when_dropped():
    sale = Plain(id=3, total_sd=D("1"), total_cd_sin_ret=D("1.12"), iva=D("12"), no_gravadas=D("0"))
    invoiced = Model([Plain(st_cd_fact=1.0, subtotal_base_imp=D("1"), st_cd_fact_mc=D("1"), subtotal_base_imp_mc=D("1"))])
    paid = Sums(suma_p=D("1"), suma_variante=None)
    payments = Model([Plain(pagado_mc=D("1"))])
    row = (D("0.50"),)
    refs = [weakref.ref(o) for o in (sale, invoiced, paid, payments)]
    with module_global("connection", Conn(row)):
        for f in TAX + [vp._get_exento]:
            f(sale)
    vp._get_exento_fact(sale, invoiced)
    vp._get_exento_fact_mc(sale, invoiced)
    vp._get_pagado(sale, paid)
    vp._get_pagado_mc(sale, paid)
    vp._get_pagado_exacto_mc(sale, payments)
    try:
        vp._get_exento_fact(sale, Model([]))
    except IndexError:
        pass
    del sale, invoiced, paid, payments
    gc.collect()
    assert [r() for r in refs] == [None, None, None, None]
