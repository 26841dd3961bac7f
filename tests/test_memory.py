"""Many calls, successful and failing alike, leave memory and reference counts flat."""

import gc
import itertools
import threading
import weakref
from contextlib import nullcontext
from decimal import Decimal as D

import pytest

import models_control as mc
from hosts import module_global, without_global
from leakcheck import Conn, Model, NoSuchType, Plain, assert_flat

vp = mc.venta_property


# Watched integers stay outside the small-int cache, whose shared objects the
# interpreter itself references and releases (seen on 3.9 under tracemalloc).
SALE = Plain(id=5, total_sd=D("100.00"), desc=D("12.345"), total_sd_nota=D("3"), desc_nota=None,
             factura=1015, nota_entrega=1020)
UNSAVED = Plain(id=None)
TIPO = Model([Plain(decimales=2)], DoesNotExist=NoSuchType)
TIPO_MISSING = Model(error=NoSuchType, DoesNotExist=NoSuchType)
TIPO_BROKEN = Model(error=ValueError, DoesNotExist=NoSuchType)
LINES = Model([Plain(subtotal_mc=D("1.005")), Plain(subtotal_mc=D("2.25"))])
BAD_LINES = Model([Plain(subtotal_mc=None)])
ROW = (D("10.005"),)
NULL_ROW = (None,)
VENTA_HIT = Model([SALE])
VENTA_MISS = Model([])

# label, call, rebinding of `connection` (or None)
CASES = [
    ("total", lambda: vp._get_total(SALE), Conn(ROW)),
    ("total null", lambda: vp._get_total_nota(SALE), Conn(NULL_ROW)),
    ("total db error", lambda: vp._get_total(SALE), Conn(None, ValueError)),
    ("total suppressed", lambda: vp._get_total(SALE), Conn(None, ValueError, True)),
    ("total no row", lambda: vp._get_total(SALE), Conn(None)),
    ("total unsaved", lambda: vp._get_total(UNSAVED), None),
    ("total_mc", lambda: vp._get_total_mc(SALE, TIPO, LINES), None),
    ("total_mc keywords", lambda: vp._get_total_mc(SALE, DetalleVenta=LINES, Tipo_Pago=TIPO), None),
    ("total_mc no type", lambda: vp._get_total_mc(SALE, TIPO_MISSING, LINES), None),
    ("total_mc broken", lambda: vp._get_total_mc(SALE, TIPO_BROKEN, LINES), None),
    ("total_mc none line", lambda: vp._get_total_mc(SALE, TIPO, BAD_LINES), None),
    ("total_desc", lambda: vp._get_total_desc(SALE), None),
    ("total_desc_nota none", lambda: vp._get_total_desc_nota(SALE), None),
    ("mm hit", lambda: mc.venta_func._mm(SALE, VENTA_HIT), None),
    ("mm miss", lambda: mc.venta_func._mm(SALE, Venta=VENTA_MISS), None),
    ("mm no attribute", lambda: mc.venta_func._mm(Plain(id=1), VENTA_MISS), None),
    ("wrong count", lambda: vp._get_total(SALE, SALE), None),
    ("no keywords", lambda: vp._get_total(request=SALE), None),
    ("unexpected keyword", lambda: vp._get_total_mc(SALE, TIPO, LINES, extra=1), None),
    ("multiple values", lambda: vp._get_total_mc(SALE, TIPO, LINES, request=SALE), None),
    ("missing parameter", lambda: vp._get_total_mc(SALE, Tipo_Pago=TIPO), None),
    ("non-str keyword", lambda: type(vp._get_total_mc).__call__(vp._get_total_mc, SALE, TIPO, **{1: 2}), None),
]


@pytest.mark.parametrize("label,call,conn", CASES, ids=[c[0] for c in CASES])
def test_calls_leave_memory_and_refcounts_flat(label, call, conn):
    watched = [SALE, UNSAVED, TIPO, TIPO_MISSING, LINES, SALE.total_sd, SALE.desc, SALE.factura, NoSuchType, ROW,
               ROW[0], NULL_ROW, call]
    with module_global("connection", conn) if conn else nullcontext():
        assert_flat(label, call, watched)


def test_name_error_path_is_flat():
    with without_global("decimal"):
        assert_flat("name error", lambda: vp._get_total_desc(SALE), [SALE, SALE.total_sd], 1000, 10000)
def test_host_objects_die_when_dropped():
    sale = Plain(id=3, total_sd=D("1"), desc=D("0"))
    model = Model([Plain(decimales=2)], DoesNotExist=NoSuchType)
    lines = Model([Plain(subtotal_mc=D("1"))])
    refs = [weakref.ref(o) for o in (sale, model, lines)]
    vp._get_total_desc(sale)
    vp._get_total_mc(sale, model, lines)
    try:
        vp._get_total_mc(sale, Model(error=ValueError, DoesNotExist=NoSuchType), lines)
    except ValueError:
        pass
    del sale, model, lines
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_the_check_sees_a_leak_of_one_small_object_per_call():
    kept = []
    with pytest.raises(AssertionError, match="memory grew"):
        assert_flat("leak", lambda: kept.append(object()), [])


@pytest.mark.parametrize("rounds,fails", [(1, True), (3, False)])
def test_the_check_outlasts_what_another_thread_keeps_in_one_round(rounds, fails):
    kept = []
    go, done = threading.Event(), threading.Event()

    def other():
        go.wait()
        kept.append([object() for _ in range(2000)])  # about 50 kB, kept
        done.set()

    thread = threading.Thread(target=other)
    thread.start()
    calls = itertools.count()

    def call():
        if next(calls) == 600:  # within the first round, after the 500 warm-up calls
            go.set()
            done.wait()

    try:
        with pytest.raises(AssertionError, match="memory grew") if fails else nullcontext():
            assert_flat("other thread", call, [], rounds=rounds)
    finally:
        go.set()
        thread.join()
    assert kept
