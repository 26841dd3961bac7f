"""Sale totals, the exchange-currency total, totals after discount and the replacement check."""

import decimal
import traceback
from decimal import Decimal as D

import pytest
from django.db import DatabaseError, transaction

import models_control as mc
from conftest import as_decimal
from hosts import FakeConnection, FakeModel, Log, Obj, RecordingRow, module_global

vp = mc.venta_property

SQL_TOTAL = "SELECT SUM(precio*cantidad) FROM inventarios_detalleventa where venta_id = %s"
SQL_TOTAL_NOTA = "SELECT SUM(precio*cantidad_nota) FROM inventarios_detalleventa where venta_id = %s"


def line(precio, cantidad, **extra):
    return {"precio": precio, "cantidad": cantidad, **extra}


# ---- the total queries, against a recording connection


@pytest.mark.parametrize("method,statement", [(vp._get_total, SQL_TOTAL), (vp._get_total_nota, SQL_TOTAL_NOTA)])
class TestTotalQueryProtocol:
    def test_steps_in_order(self, method, statement):
        log = Log()
        row = RecordingRow(log, D("10.005"))
        conn = FakeConnection(log, row=row)
        with module_global("connection", conn):
            result = method(Obj(log, "sale", id=7))
        assert result == D("10.00") and type(result) is D
        assert log == [
            ("get", "sale", "id"),
            ("cursor",), ("lookup", "__exit__"), ("lookup", "__enter__"), ("enter",),
            ("get", "sale", "id"),
            ("execute", statement, [7]),
            ("fetchone",),
            ("exit", None, None, None),
            ("row", 0), ("row", 0),
        ]

    def test_key_is_a_bound_parameter_never_spliced(self, method, statement):
        log = Log()
        with module_global("connection", FakeConnection(log, row=(None,))):
            assert method(Obj(log, "sale", id="1 OR 1=1")) == 0
        executes = [e for e in log if e[0] == "execute"]
        assert executes == [("execute", statement, ["1 OR 1=1"])]

    def test_database_error_goes_through_exit_and_out(self, method, statement):
        log = Log()
        error = DatabaseError("server went away")
        conn = FakeConnection(log, row=None, error=error)
        with module_global("connection", conn), pytest.raises(DatabaseError) as e:
            method(Obj(log, "sale", id=3))
        assert e.value is error
        exit_call = [x for x in log if x[0] == "exit"]
        assert len(exit_call) == 1
        _, exc_type, exc, tb = exit_call[0]
        assert exc_type is DatabaseError and exc is error and tb is not None
        assert ("fetchone",) not in log
        assert traceback.extract_tb(e.value.__traceback__)[-2].name == "models_control.venta_property." + method.__name__

    def test_suppressed_error_leaves_row_unbound(self, method, statement):
        log = Log()
        conn = FakeConnection(log, row=None, error=DatabaseError("x"), suppress=True)
        with module_global("connection", conn), pytest.raises(UnboundLocalError) as e:
            method(Obj(log, "sale", id=3))
        assert str(e.value) == "local variable 'row' referenced before assignment"
        assert e.value.__context__ is None

    def test_error_in_exit_is_chained_to_the_original(self, method, statement):
        log = Log()
        conn = FakeConnection(log, row=None, error=DatabaseError("first"))
        with module_global("connection", conn):
            ctx_type = type("Ctx", (type(conn.cursor()),), {"_exit": lambda self, *a: 1 / 0})
            conn.cursor = lambda: ctx_type(log, row=None, error=DatabaseError("first"))
            with pytest.raises(ZeroDivisionError) as e:
                method(Obj(log, "sale", id=3))
        assert isinstance(e.value.__context__, DatabaseError)

    def test_context_methods_come_from_the_type(self, method, statement):
        log = Log()
        conn = FakeConnection(log, row=(D("5"),))
        ctx = conn.cursor()
        ctx.__exit__ = ctx.__enter__ = lambda *a: pytest.fail("instance attribute used")
        conn.cursor = lambda: ctx
        with module_global("connection", conn):
            assert method(Obj(log, "sale", id=1)) == D("5")

    @pytest.mark.parametrize("first,expected", [
        (None, 0), (D("0.00"), 0), (0, 0), (D("10.015"), D("10.02")), (D("-3.335"), D("-3.34")),
        (2.675, 2.67), (12, 12),
    ])
    def test_sum_rounding(self, method, statement, first, expected):
        with module_global("connection", FakeConnection(Log(), row=(first,))):
            result = method(Obj(Log(), "sale", id=1))
        assert result == expected and type(result) is type(expected)

    def test_unsaved_sale_runs_no_query(self, method, statement):
        log = Log()
        with module_global("connection", FakeConnection(log, row=(1,))):
            assert method(Obj(log, "sale", id=None)) == 0
        assert log == [("get", "sale", "id")]


# ---- the total queries on real rows


@pytest.mark.django_db
class TestTotalsOnRows:
    def test_line_total_and_credit_note_total(self, make_sale, on_postgres):
        sale = make_sale([line("10.50", "2", cantidad_nota="1"), line("3.25", "4")])
        make_sale([line("99.99", "1", cantidad_nota="1")])  # another sale's lines never count
        total, nota = sale._get_total(), sale._get_total_nota()
        assert as_decimal(total) == D("34.00") and as_decimal(nota) == D("10.50")
        if on_postgres:
            assert type(total) is D and total.as_tuple().exponent == -2

    @pytest.mark.parametrize("lines", [[], [line("5.00", "2"), line("-10.00", "1")]], ids=["no lines", "zero sum"])
    def test_empty_or_zero_sum_gives_integer_zero(self, make_sale, lines):
        sale = make_sale(lines)
        assert sale._get_total() == 0 and type(sale._get_total()) is int
        assert sale._get_total_nota() == 0 and type(sale._get_total_nota()) is int

    def test_one_query_and_none_when_unsaved(self, make_sale, django_assert_num_queries):
        from inventarios.models import Venta

        sale = make_sale([line("1.00", "1")])
        with django_assert_num_queries(1):
            sale._get_total()
        with django_assert_num_queries(0):
            assert Venta()._get_total() == 0 and Venta()._get_total_nota() == 0

    @pytest.mark.parametrize("key", ["1 OR 1=1", "1; DROP TABLE inventarios_detalleventa", "1' OR '1'='1"])
    def test_text_key_selects_nothing_extra(self, make_sale, on_postgres, key):
        from inventarios.models import DetalleVenta, Venta

        make_sale([line("7.00", "1")])
        intruder = Venta(id=key)
        try:
            with transaction.atomic():
                assert intruder._get_total() == 0
        except DatabaseError:
            # PostgreSQL refuses a text where it compares an integer: nothing selected either.
            assert on_postgres
        assert DetalleVenta.objects.count() == 1


# ---- the exchange-currency total


def tipo_pago(log, rows=(), error=None, does_not_exist=None):
    dne = does_not_exist or type("DoesNotExist", (Exception,), {})
    model = FakeModel(log, "tipo_pago", rows=rows, error=error)
    return Obj(log, "Tipo_Pago", objects=model.objects, DoesNotExist=dne), dne


def lines_model(log, *subtotals):
    return FakeModel(log, "lines", rows=[Obj(log, f"line{i}", subtotal_mc=s) for i, s in enumerate(subtotals)])


class TestTotalMcSteps:
    def test_order_and_per_line_rounding(self):
        log = Log()
        tp, _ = tipo_pago(log, rows=[Obj(log, "tp0", decimales=2), Obj(log, "tp1", decimales=0)])
        lines = lines_model(log, D("1.005"), D("2.0049"))
        result = vp._get_total_mc(Obj(log, "sale", id=4), tp, lines)
        # each line rounds half-even before the sum: 1.00 + 2.00, not round(3.0099)
        assert result == D("3.00") and str(result) == "3.00"
        assert log == [
            ("get", "sale", "id"),
            ("get", "Tipo_Pago", "objects"), ("filter", "tipo_pago", (), {"moneda_cambio": True}),
            ("bool", "tipo_pago"), ("getitem", "tipo_pago", 0), ("get", "tp0", "decimales"),
            ("get", "sale", "id"), ("filter", "lines", (), {"venta_id": 4}),
            ("iter", "lines"), ("get", "line0", "subtotal_mc"), ("get", "line1", "subtotal_mc"),
        ]
        assert ("get", "Tipo_Pago", "DoesNotExist") not in log

    @pytest.mark.parametrize("rows,expected", [
        ([], "3.01"),           # no exchange type: 2 places
        ([0], "3"),             # whole units per line
        ([3], "3.009"),
    ])
    def test_places_come_from_the_first_exchange_type(self, rows, expected):
        log = Log()
        tp, _ = tipo_pago(log, rows=[Obj(log, "tp", decimales=d) for d in rows])
        result = vp._get_total_mc(Obj(log, "sale", id=1), tp, lines_model(log, D("1.0051"), D("2.0039")))
        assert str(result) == expected and type(result) is D

    def test_does_not_exist_keeps_two_places(self):
        log = Log()
        tp, dne = tipo_pago(log)
        tp._attrs["objects"].error = dne("none")
        result = vp._get_total_mc(Obj(log, "sale", id=1), tp, lines_model(log, D("1.006")))
        assert str(result) == "1.01"
        assert log.count(("get", "Tipo_Pago", "DoesNotExist")) == 1

    def test_other_errors_pass_after_the_class_is_checked(self):
        log = Log()
        tp, _ = tipo_pago(log, error=LookupError("db"))
        with pytest.raises(LookupError):
            vp._get_total_mc(Obj(log, "sale", id=1), tp, lines_model(log))
        assert log.count(("get", "Tipo_Pago", "DoesNotExist")) == 1
        assert not any(e[0] == "filter" and e[1] == "lines" for e in log)

    def test_non_exception_does_not_exist_is_refused_like_python(self):
        log = Log()
        tp, _ = tipo_pago(log, error=LookupError("db"), does_not_exist="not a class")
        with pytest.raises(TypeError) as e:
            vp._get_total_mc(Obj(log, "sale", id=1), tp, lines_model(log))
        assert str(e.value) == "catching classes that do not inherit from BaseException is not allowed"
        assert isinstance(e.value.__context__, LookupError)

    def test_none_subtotal_raises_type_error(self):
        log = Log()
        tp, _ = tipo_pago(log)
        with pytest.raises(TypeError):
            vp._get_total_mc(Obj(log, "sale", id=1), tp, lines_model(log, D("1"), None))

    def test_unsaved_sale(self):
        log = Log()
        tp, _ = tipo_pago(log)
        assert vp._get_total_mc(Obj(log, "sale", id=None), tp, lines_model(log)) == 0
        assert log == [("get", "sale", "id")]


@pytest.mark.django_db
class TestTotalMcOnRows:
    def test_configured_places_and_no_lines(self, make_sale):
        from inventarios.models import DetalleVenta, Tipo_Pago

        sale = make_sale([line("1", "1", subtotal_mc="1.0050"), line("1", "1", subtotal_mc="2.0049")])
        empty = make_sale()
        # no exchange payment type yet: two places
        assert vp._get_total_mc(sale, Tipo_Pago, DetalleVenta) == D("3.00")
        assert str(vp._get_total_mc(empty, Tipo_Pago, DetalleVenta)) == "0.00"
        Tipo_Pago.objects.create(nombre="Bs", moneda_cambio=False, decimales=4)
        Tipo_Pago.objects.create(nombre="USD", moneda_cambio=True, decimales=0)
        Tipo_Pago.objects.create(nombre="EUR", moneda_cambio=True, decimales=3)
        assert str(sale.total_mc) == "3"


# ---- totals after discount


class TestTotalDesc:
    @pytest.mark.parametrize("total,discount,expected", [
        (D("100"), D("12.345"), "87.66"),      # 87.655 rounds half-even up
        (D("100"), D("12.335"), "87.66"),      # 87.665 rounds half-even down
        (100, 0, "100.00"),
        ("10.5", 1, "9.50"),
        (D("5"), D("7.25"), "-2.25"),
    ])
    @pytest.mark.parametrize("method,names", [
        (vp._get_total_desc, ("total_sd", "desc")),
        (vp._get_total_desc_nota, ("total_sd_nota", "desc_nota")),
    ])
    def test_rounded_difference(self, method, names, total, discount, expected):
        request = Obj(Log(), "sale", id=1, **{names[0]: total, names[1]: discount})
        result = method(request)
        assert type(result) is D and str(result) == expected

    def test_none_discount_raises(self):
        with pytest.raises(TypeError):
            vp._get_total_desc(Obj(Log(), "sale", id=1, total_sd=D("1"), desc=None))

    def test_context_rounding_is_the_callers(self):
        with decimal.localcontext() as ctx:
            ctx.rounding = decimal.ROUND_HALF_UP
            assert str(vp._get_total_desc(Obj(Log(), "sale", id=1, total_sd=D("1.125"), desc=0))) == "1.13"

    @pytest.mark.django_db
    def test_on_rows(self, make_sale):
        sale = make_sale([line("10.50", "2"), line("3.25", "4", cantidad_nota="2")], desc=D("4.00"), desc_nota=D("0.50"))
        assert sale.total_cd_sin_ret == D("30.00")
        assert sale.total_cd_sin_ret_nota == D("6.00")


# ---- the replacement check


def venta_model(log, annulled):
    """Venta whose filter finds a row exactly when factura_anulada is in `annulled`."""

    class Manager:
        def filter(self, **kw):
            log.append(("filter", kw))
            from hosts import FakeQuerySet

            return FakeQuerySet(log, "v", [1] if kw["factura_anulada"] in annulled else [])

    return Obj(log, "Venta", objects=Manager())


class TestReplacementSteps:
    @pytest.mark.parametrize("factura,nota,annulled,expected,reads", [
        (15, 20, {15}, 1, ["id", "factura", "factura"]),
        (15, None, set(), 0, ["id", "factura", "factura", "nota_entrega"]),
        (15, 20, {20}, 1, ["id", "factura", "factura", "nota_entrega", "nota_entrega"]),
        (None, 20, {20}, 1, ["id", "factura", "nota_entrega", "nota_entrega"]),
        (None, None, {None}, 0, ["id", "factura", "nota_entrega"]),
    ])
    def test_reads_and_result(self, factura, nota, annulled, expected, reads):
        log = Log()
        request = Obj(log, "sale", id=1, factura=factura, nota_entrega=nota)
        result = mc.venta_func._mm(request, venta_model(log, annulled))
        assert result == expected and type(result) is int
        assert [e[2] for e in log if e[:2] == ("get", "sale")] == reads
        filters = [e[1]["factura_anulada"] for e in log if e[0] == "filter"]
        assert filters == [v for v in (factura, nota) if v is not None][: len(filters)]

    @pytest.mark.django_db
    def test_on_rows(self, make_sale, django_assert_num_queries):
        from inventarios.models import Venta

        delivery = make_sale(nota_entrega=501)
        invoice = make_sale(factura=15)
        make_sale(factura=16, factura_anulada=501)
        make_sale(factura=17, factura_anulada=15)
        plain = make_sale(factura=18)
        neither = make_sale()
        with django_assert_num_queries(1):
            assert invoice.anulada == 1
        with django_assert_num_queries(1):
            assert delivery._mm(Venta) == 1
        with django_assert_num_queries(1):
            assert plain._mm(Venta=Venta) == 0
        with django_assert_num_queries(0):
            assert neither._mm(Venta) == 0
            assert Venta(factura=15)._mm(Venta) == 0
