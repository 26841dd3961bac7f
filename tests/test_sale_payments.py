"""Amounts paid on a sale: local currency, exchange currency net of change, and the payments' own figures."""

import decimal
import traceback
from decimal import Decimal as D

import pytest

import models_control as mc
from hosts import Log, Obj, RecordingDecimalModule, module_global

vp = mc.venta_property


class RecordingMapping:
    """An aggregate result that journals each item read."""

    def __init__(self, log, values):
        self.log = log
        self.values = values

    def __getitem__(self, key):
        self.log.append(("item", key))
        return self.values[key]


class RecordingSum:
    """Stands in for Sum: journals each call and gives a plain marker."""

    def __init__(self, log):
        self.log = log

    def __call__(self, field):
        self.log.append(("Sum", field))
        return ("Sum", field)


def payments_model(log, sums=None, rows=(), plain_dict=False):
    """DetallePago whose query set aggregates to `sums` (through a RecordingMapping) and iterates `rows`."""

    class QuerySet:
        def aggregate(self, **kwargs):
            log.append(("aggregate", kwargs))
            return dict(sums) if plain_dict else RecordingMapping(log, sums)

        def __iter__(self):
            log.append(("iter",))
            return iter(rows)

    class Manager:
        def filter(self, **kwargs):
            log.append(("filter", kwargs))
            return QuerySet()

    return Obj(log, "DetallePago", objects=Manager())


def run(method, log, sums=None, rows=(), id=7, plain_dict=False):
    with module_global("Sum", RecordingSum(log)), module_global("decimal", RecordingDecimalModule(log)):
        return method(Obj(log, "sale", id=id), payments_model(log, sums, rows, plain_dict))


QUERY = [("get", "sale", "id"), ("get", "DetallePago", "objects"), ("get", "sale", "id"), ("filter", {"venta_id": 7})]


# ---- steps against recording hosts


class TestPagadoSteps:
    def test_steps_in_order(self):
        log = Log()
        result = run(vp._get_pagado, log, {"suma_p": D("100.004")})
        assert type(result) is D and str(result) == "100.00"
        assert log == QUERY + [
            ("Sum", "monto"), ("aggregate", {"suma_p": ("Sum", "monto")}),
            ("item", "suma_p"), ("item", "suma_p"),
            ("decimal.Decimal",), ("Decimal()", D("100.004")),
        ]

    def test_null_sum_is_read_once_and_gives_cents_of_zero(self):
        log = Log()
        result = run(vp._get_pagado, log, {"suma_p": None})
        assert type(result) is D and str(result) == "0.00"
        assert log[-3:] == [("item", "suma_p"), ("decimal.Decimal",), ("Decimal()", 0)]
        assert type(log[-1][1]) is int

    @pytest.mark.parametrize("total,expected", [
        (D("0.125"), "0.12"), (D("0.135"), "0.14"), (D("-0.125"), "-0.12"), (12, "12.00"), (2.675, "2.67"),
    ])
    def test_rounding_half_even_on_the_decimal(self, total, expected):
        assert str(run(vp._get_pagado, Log(), {"suma_p": total})) == expected

    def test_context_rounding_is_the_callers(self):
        with decimal.localcontext() as ctx:
            ctx.rounding = decimal.ROUND_HALF_UP
            assert str(run(vp._get_pagado, Log(), {"suma_p": D("0.125")})) == "0.13"


class TestPagadoMcSteps:
    def test_steps_in_order(self):
        log = Log()
        result = run(vp._get_pagado_mc, log, {"suma_p": D("100.00"), "suma_variante": D("2.505")})
        assert type(result) is D and str(result) == "97.495"  # not rounded
        assert log == QUERY + [
            ("Sum", "monto_moneda_cambio"), ("Sum", "pagovariante_mc"),
            ("aggregate", {"suma_p": ("Sum", "monto_moneda_cambio"), "suma_variante": ("Sum", "pagovariante_mc")}),
            ("item", "suma_p"), ("item", "suma_p"), ("item", "suma_variante"), ("item", "suma_variante"),
            ("decimal.Decimal",), ("Decimal()", D("100.00")),
            ("decimal.Decimal",), ("Decimal()", D("2.505")),
        ]

    def test_no_payments_skips_the_change(self):
        log = Log()
        result = run(vp._get_pagado_mc, log, {"suma_p": None, "suma_variante": None})
        assert type(result) is D and str(result) == "0"
        assert [e for e in log if e[0] == "item"] == [("item", "suma_p")]

    def test_payments_without_change_subtract_nothing(self):
        log = Log()
        result = run(vp._get_pagado_mc, log, {"suma_p": D("45.00"), "suma_variante": None})
        assert type(result) is D and str(result) == "45.00"
        assert [e for e in log if e[0] == "item"] == [("item", "suma_p"), ("item", "suma_p"), ("item", "suma_variante")]
        assert log[-1] == ("Decimal()", 0) and type(log[-1][1]) is int

    def test_unconvertible_change_raises(self):
        with pytest.raises(TypeError):
            run(vp._get_pagado_mc, Log(), {"suma_p": D("1"), "suma_variante": object()})


class TestPagadoExactoMcSteps:
    def test_reads_each_payment_then_sums(self):
        log = Log()
        rows = [Obj(log, "p0", pagado_mc=D("10.50")), Obj(log, "p1", pagado_mc=D("4.25"))]
        result = run(vp._get_pagado_exacto_mc, log, rows=rows)
        assert type(result) is D and str(result) == "14.75"
        assert log == QUERY + [
            ("iter",), ("get", "p0", "pagado_mc"), ("get", "p1", "pagado_mc"),
            ("decimal.Decimal",), ("Decimal()", D("14.75")),
        ]

    def test_list_is_complete_before_the_sum(self):
        # a failing read on the last payment stops the call before any addition
        log = Log()
        rows = [Obj(log, "p0", pagado_mc=D("1")), Obj(log, "p1", pagado_mc=D("2")), Obj(log, "p2")]
        with pytest.raises(AttributeError):
            run(vp._get_pagado_exacto_mc, log, rows=rows)
        assert not any(e[0] == "decimal.Decimal" for e in log)

    @pytest.mark.parametrize("figures,expected", [
        ([], D(0)),
        ([D("0.125"), D("0.001")], D("0.126")),
        ([0.1, 0.2], D(0.1 + 0.2)),   # a float sum converts exactly
        ([3, 4], D(7)),
    ])
    def test_unrounded_sum(self, figures, expected):
        rows = [Obj(Log(), "p", pagado_mc=f) for f in figures]
        result = run(vp._get_pagado_exacto_mc, Log(), rows=rows)
        assert type(result) is D and result == expected and str(result) == str(expected)

    @pytest.mark.parametrize("figures", [[D("1"), None], [D("1"), 0.5]], ids=["none", "decimal and float"])
    def test_sum_type_errors(self, figures):
        rows = [Obj(Log(), "p", pagado_mc=f) for f in figures]
        with pytest.raises(TypeError) as e:
            run(vp._get_pagado_exacto_mc, Log(), rows=rows)
        assert traceback.extract_tb(e.value.__traceback__)[-1].name == \
            "models_control.venta_property._get_pagado_exacto_mc"


@pytest.mark.parametrize("method", [vp._get_pagado, vp._get_pagado_mc, vp._get_pagado_exacto_mc],
                         ids=lambda m: m.__name__)
def test_unsaved_sale_runs_no_query(method):
    log = Log()
    result = run(method, log, {"suma_p": 1}, id=None)
    assert result == 0 and type(result) is int
    assert log == [("get", "sale", "id")]


@pytest.mark.parametrize("method", [vp._get_pagado, vp._get_pagado_mc], ids=lambda m: m.__name__)
def test_result_mapping_without_the_key_raises_key_error(method):
    with pytest.raises(KeyError) as e:
        run(method, Log(), {"other": D("1")}, plain_dict=True)
    assert e.value.args == ("suma_p",)


# ---- on rows of the example app


@pytest.fixture
def pay(db):
    """pay(sale, monto, monto_moneda_cambio, pagovariante_mc=None) records one payment."""
    from inventarios.models import DetallePago, Tipo_Pago

    tipo = Tipo_Pago.objects.create(nombre="Efectivo")

    def make(sale, monto, mc_amount="0.00", variante=None):
        return DetallePago.objects.create(venta=sale, tipo_pago=tipo, monto=D(monto), monto_moneda_cambio=D(mc_amount),
                                          pagovariante_mc=None if variante is None else D(variante))

    return make


@pytest.mark.django_db
class TestPaymentsOnRows:
    def test_no_payments(self, make_sale):
        sale = make_sale()
        assert type(sale.pagado) is D and str(sale.pagado) == "0.00"
        assert type(sale.pagado_mc) is D and str(sale.pagado_mc) == "0"
        assert type(sale.pagado_exacto_mc) is D and str(sale.pagado_exacto_mc) == "0"

    def test_only_this_sales_payments_count(self, make_sale, pay, django_assert_num_queries):
        sale, other = make_sale(), make_sale()
        pay(sale, "40.00", "30.00", "0.00")
        pay(sale, "60.00", "70.00", "2.50")
        pay(other, "999.00", "999.00", "9.00")
        with django_assert_num_queries(1):
            pagado = sale.pagado
        with django_assert_num_queries(1):
            pagado_mc = sale.pagado_mc
        with django_assert_num_queries(1):
            exacto = sale.pagado_exacto_mc
        assert type(pagado) is D and str(pagado) == "100.00"
        assert type(pagado_mc) is D and pagado_mc == D("97.50")
        assert type(exacto) is D and exacto == D("97.50")

    def test_payments_without_change(self, make_sale, pay):
        sale = make_sale()
        pay(sale, "365.00", "10.00")
        pay(sale, "73.00", "2.00")
        assert sale.pagado_mc == D("12.00") and type(sale.pagado_mc) is D
        assert sale.pagado_exacto_mc == D("12.00")

    def test_change_on_some_payments_only(self, make_sale, pay):
        sale = make_sale()
        pay(sale, "730.00", "20.00")
        pay(sale, "912.50", "25.00", "0.50")
        assert sale.pagado_mc == D("44.50") and sale.pagado_exacto_mc == D("44.50")
        assert sale.pagado == D("1642.50") and str(sale.pagado) == "1642.50"

    def test_decimal_places_as_the_database_sums(self, make_sale, pay, on_postgres):
        sale = make_sale()
        pay(sale, "10.10", "30.00", "0.00")
        pay(sale, "0.02", "70.00", "2.50")
        assert str(sale.pagado) == "10.12"
        if on_postgres:
            assert str(sale.pagado_mc) == "97.50"  # numeric sums keep their scale; nothing rounds them

    def test_exchange_figures_of_the_payment_objects(self, make_sale, pay):
        from inventarios.models import DetallePago

        sale = make_sale()
        pay(sale, "1.00", "10.50")
        pay(sale, "1.00", "4.75", "0.50")
        assert vp._get_pagado_exacto_mc(sale, DetallePago) == D("14.75")

    def test_unsaved_sale_runs_no_query(self, django_assert_num_queries):
        from inventarios.models import DetallePago, Venta

        with django_assert_num_queries(0):
            for method in (vp._get_pagado, vp._get_pagado_mc, vp._get_pagado_exacto_mc):
                assert method(Venta(), DetallePago) == 0



@pytest.mark.django_db
def test_sample_shop_payments():
    from inventarios import sample

    ventas = sample.load()["ventas"]
    # V-0002 records no change at all: nothing is subtracted
    assert [ventas[n].pagado_mc for n in ("V-0001", "V-0002", "V-0003", "V-0006")] == \
        [D("9.00"), D("10.00"), D("0"), D("44.50")]
    assert ventas["V-0006"].pagado == D("1642.50") and ventas["V-0006"].pagado_exacto_mc == D("44.50")
