"""Purchase figures: the exchange-currency total, the payments and the balances."""

import decimal
import traceback
from decimal import Decimal as D

import pytest
from django.db import DatabaseError, connection, transaction
from django.test.utils import CaptureQueriesContext

import models_control as mc
from hosts import (FakeConnection, FakeQuerySet, Log, Obj, RecordingDecimalModule, RecordingRow, conf, module_global,
                   recording_intcomma)

cp = mc.compra_property

SQL_TOTAL_MC = "SELECT SUM(precio_moneda_cambio*cantidad) FROM inventarios_detallecompra where compra_id = %s"


def entries(error):
    return [fs.name for fs in traceback.extract_tb(error.__traceback__)]


@pytest.fixture
def make_purchase(db):
    """make_purchase(items=[(precio_mc, cantidad)], payments=[(monto, monto_mc)], **fields) -> a saved Compra."""
    from inventarios.models import Compra, DetalleCompra, DetallePagoCompra

    counter = iter(range(1, 10_000))

    def make(items=(), payments=(), **fields):
        fields.setdefault("numero", f"C-{next(counter):04d}")
        purchase = Compra.objects.create(**fields)
        for precio, cantidad in items:
            DetalleCompra.objects.create(compra=purchase, producto="item", precio_moneda_cambio=D(precio),
                                         cantidad=D(cantidad))
        for monto, monto_mc in payments:
            DetallePagoCompra.objects.create(compra=purchase, monto=D(monto), monto_moneda_cambio=D(monto_mc))
        return purchase

    return make


# ---- the exchange-currency total, against a recording connection


class TestTotalMcSteps:
    def test_steps_in_order(self):
        log = Log()
        conn = FakeConnection(log, row=RecordingRow(log, D("10.005")))
        with module_global("connection", conn), module_global("decimal", RecordingDecimalModule(log)):
            result = cp._get_total_mc(Obj(log, "purchase", id=7))
        assert type(result) is D and str(result) == "10.00"
        assert log == [
            ("get", "purchase", "id"),
            ("cursor",), ("lookup", "__exit__"), ("lookup", "__enter__"), ("enter",),
            ("get", "purchase", "id"),
            ("execute", SQL_TOTAL_MC, [7]),
            ("fetchone",),
            ("exit", None, None, None),
            ("row", 0),
            # Decimal is looked up before the row is read again
            ("decimal.Decimal",), ("row", 0), ("Decimal()", D("10.005")),
        ]

    def test_key_is_a_bound_parameter_never_spliced(self):
        log = Log()
        with module_global("connection", FakeConnection(log, row=(None,))):
            assert cp._get_total_mc(Obj(log, "purchase", id="1 OR 1=1")) == 0
        assert [e for e in log if e[0] == "execute"] == [("execute", SQL_TOTAL_MC, ["1 OR 1=1"])]

    @pytest.mark.parametrize("first,expected", [
        (None, 0), (0, 0), (D("0.00"), 0), (0.0, 0),
        (D("10.005"), D("10.00")), (D("10.015"), D("10.02")), (D("-3.335"), D("-3.34")),
        (2.675, D("2.67")),      # the float is converted exactly, slightly below 2.675
        (12, D("12.00")),
    ])
    def test_sum_becomes_a_two_place_decimal(self, first, expected):
        with module_global("connection", FakeConnection(Log(), row=(first,))):
            result = cp._get_total_mc(Obj(Log(), "purchase", id=1))
        assert result == expected and type(result) is type(expected)
        if type(expected) is D:
            assert result.as_tuple().exponent == -2

    def test_database_error_goes_through_exit_and_out(self):
        log = Log()
        error = DatabaseError("server went away")
        with module_global("connection", FakeConnection(log, error=error)), pytest.raises(DatabaseError) as e:
            cp._get_total_mc(Obj(log, "purchase", id=3))
        assert e.value is error
        exits = [x for x in log if x[0] == "exit"]
        assert len(exits) == 1 and exits[0][1] is DatabaseError and exits[0][2] is error
        assert ("fetchone",) not in log
        assert "models_control.compra_property._get_total_mc" in entries(e.value)

    def test_suppressed_error_leaves_row_unbound(self):
        conn = FakeConnection(Log(), error=DatabaseError("x"), suppress=True)
        with module_global("connection", conn), pytest.raises(UnboundLocalError) as e:
            cp._get_total_mc(Obj(Log(), "purchase", id=3))
        assert str(e.value) == "local variable 'row' referenced before assignment"

    def test_unsaved_purchase_runs_no_query(self):
        log = Log()
        with module_global("connection", FakeConnection(log, row=(1,))):
            assert cp._get_total_mc(Obj(log, "purchase", id=None)) == 0
        assert log == [("get", "purchase", "id")]


@pytest.mark.django_db
class TestTotalMcOnRows:
    def test_sum_of_own_lines_in_one_query(self, make_purchase, django_assert_num_queries):
        purchase = make_purchase([("15.00", "10"), ("1.80", "24"), ("0.33", "0.25")])
        make_purchase([("99.99", "1")])  # another purchase's lines never count
        with django_assert_num_queries(1):
            result = purchase.total_mc
        # 150 + 43.20 + 0.0825, to two places
        assert type(result) is D and str(result) == "193.28"

    @pytest.mark.parametrize("items", [[], [("5.00", "2"), ("-10.00", "1")]], ids=["no lines", "zero sum"])
    def test_empty_or_zero_sum_gives_integer_zero(self, make_purchase, items):
        result = make_purchase(items).total_mc
        assert result == 0 and type(result) is int

    def test_unsaved_purchase(self, django_assert_num_queries):
        from inventarios.models import Compra

        with django_assert_num_queries(0):
            assert Compra().total_mc == 0

    @pytest.mark.parametrize("key", ["1 OR 1=1", "1; DROP TABLE inventarios_detallecompra"])
    def test_text_key_selects_nothing_extra(self, make_purchase, on_postgres, key):
        from inventarios.models import Compra, DetalleCompra

        make_purchase([("7.00", "1")])
        try:
            with transaction.atomic():
                assert Compra(id=key)._get_total_mc() == 0
        except DatabaseError:
            # PostgreSQL refuses a text where it compares an integer: nothing selected either.
            assert on_postgres
        assert DetalleCompra.objects.count() == 1


# ---- payments, against recording hosts


class RecordingMapping:
    """The aggregate's result; journals each item read."""

    def __init__(self, log, value):
        self.log, self.value = log, value

    def __getitem__(self, key):
        self.log.append(("item", key))
        return self.value


def payments_model(log, result):
    """DetallePagoCompra whose query set's aggregate returns `result`."""

    def aggregate(*args, **kwargs):
        log.append(("aggregate", args, kwargs))
        return result

    def filter(*args, **kwargs):
        log.append(("filter", args, kwargs))
        return Obj(log, "qs", aggregate=aggregate)

    return Obj(log, "DetallePagoCompra", objects=Obj(log, "manager", filter=filter))


def recording_sum(log):
    def Sum(*args, **kwargs):
        log.append(("Sum", args, kwargs))
        return ("sum of",) + args

    return Sum


@pytest.mark.parametrize("method,field", [(cp._get_pagado, "monto"), (cp._get_pagado_mc, "monto_moneda_cambio")])
class TestPaymentSteps:
    @pytest.mark.parametrize("value,item_reads", [(D("5"), 2), (None, 1)])
    def test_steps_in_order(self, method, field, value, item_reads):
        log = Log()
        with module_global("Sum", recording_sum(log)), module_global("decimal", RecordingDecimalModule(log)):
            method(Obj(log, "purchase", id=7), payments_model(log, RecordingMapping(log, value)))
        assert log == [
            ("get", "purchase", "id"),
            ("get", "DetallePagoCompra", "objects"), ("get", "manager", "filter"),
            ("get", "purchase", "id"),
            ("filter", (), {"compra_id": 7}),
            ("get", "qs", "aggregate"),
            ("Sum", (field,), {}),
            ("aggregate", (), {"suma_p": ("sum of", field)}),
        ] + [("item", "suma_p")] * item_reads + [
            ("decimal.Decimal",), ("Decimal()", 0 if value is None else value),
        ]

    def test_unsaved_purchase_runs_no_query(self, method, field):
        log = Log()
        assert method(Obj(log, "purchase", id=None), payments_model(log, {})) == 0
        assert log == [("get", "purchase", "id")]

    def test_result_without_the_key_raises_key_error(self, method, field):
        with pytest.raises(KeyError) as e:
            method(Obj(Log(), "purchase", id=1), payments_model(Log(), {"other": 1}))
        assert "models_control.compra_property." + method.__name__ in entries(e.value)

    def test_unconvertible_sum_raises(self, method, field):
        with pytest.raises(decimal.InvalidOperation):
            method(Obj(Log(), "purchase", id=1), payments_model(Log(), {"suma_p": "n/a"}))


@pytest.mark.parametrize("total,pagado,pagado_mc", [
    (None, "0.00", "0"),
    (D("100.004"), "100.00", "100.004"),
    (D("100.005"), "100.00", "100.005"),     # half-even
    (D("-2.675"), "-2.68", "-2.675"),
    (2.675, "2.67", str(D(2.675))),          # a float sum is converted exactly
    (12, "12.00", "12"),
])
def test_payment_results(total, pagado, pagado_mc):
    model = payments_model(Log(), {"suma_p": total})
    paid = cp._get_pagado(Obj(Log(), "purchase", id=1), model)
    paid_mc = cp._get_pagado_mc(Obj(Log(), "purchase", id=1), DetallePagoCompra=model)
    assert type(paid) is D and str(paid) == pagado
    assert type(paid_mc) is D and str(paid_mc) == pagado_mc


@pytest.mark.django_db
class TestPaymentsOnRows:
    def test_sums_of_own_payments(self, make_purchase, django_assert_num_queries):
        purchase = make_purchase(payments=[("40.00", "1.10"), ("60.01", "1.64"), ("-0.50", "-0.01")])
        make_purchase(payments=[("1000.00", "27.40")])  # another purchase's payments never count
        with django_assert_num_queries(1):
            paid = purchase.pagado
        with django_assert_num_queries(1):
            paid_mc = purchase.pagado_mc
        assert type(paid) is D and str(paid) == "99.51"
        # not rounded by the module: the database's own sum type shows through
        assert type(paid_mc) is D and paid_mc == D("2.73")

    def test_no_payments(self, make_purchase):
        purchase = make_purchase()
        assert str(purchase.pagado) == "0.00" and str(purchase.pagado_mc) == "0"

    def test_unsaved_purchase(self, django_assert_num_queries):
        from inventarios.models import Compra

        with django_assert_num_queries(0):
            assert Compra().pagado == 0 and Compra().pagado_mc == 0


# ---- balances, against recording hosts


def company(log, *rows):
    """Empresa whose each objects.all() gives the next of `rows` (the last one repeats)."""
    queue = list(rows)

    class Manager:
        def all(self):
            log.append(("all", "empresa"))
            row = queue.pop(0) if len(queue) > 1 else queue[0]
            return FakeQuerySet(log, "empresa", [row] if row is not None else [])

    return Obj(log, "Empresa", objects=Manager())


def emp(log, label="emp", switch=True, rate=D("36.50"), moneda="USD "):
    return Obj(log, label, monto_equivalente_compra=switch, valor_cambiario=rate, moneda_cambio=moneda)


def adjusted(log, total_mc, pagado_mc, tasa):
    return Obj(log, "purchase", id=1, ajustar_deuda=True, total_mc=total_mc, pagado_mc=pagado_mc, tasa_deuda=tasa)


def plain(log, total_cd, pagado):
    return Obj(log, "purchase", id=1, ajustar_deuda=False, total_cd=total_cd, pagado=pagado)


COMPANY_ROW = [("get", "Empresa", "objects"), ("all", "empresa"), ("getitem", "empresa", 0)]


class TestRestaSteps:
    def test_adjusted_regime(self):
        log = Log()
        # a company row with no attributes at all: it is fetched, never read
        result = cp._get_resta(adjusted(log, D("193.20"), D("100"), D("36.50")), company(log, Obj(log, "emp")), None)
        assert type(result) is D and str(result) == "3401.80"
        assert log == [("get", "purchase", "id")] + COMPANY_ROW + [
            ("get", "purchase", "ajustar_deuda"), ("get", "purchase", "total_mc"), ("get", "purchase", "pagado_mc"),
            ("get", "purchase", "tasa_deuda"), ("get", "purchase", "tasa_deuda"),
        ]

    def test_plain_regime(self):
        log = Log()
        with module_global("decimal", RecordingDecimalModule(log)):
            result = cp._get_resta(plain(log, D("2007.50"), D("1000.00")), company(log, Obj(log, "emp")), None)
        assert str(result) == "1007.50"
        assert log == [("get", "purchase", "id")] + COMPANY_ROW + [
            ("get", "purchase", "ajustar_deuda"),
            ("decimal.Decimal",), ("get", "purchase", "total_cd"), ("Decimal()", D("2007.50")),
            ("decimal.Decimal",), ("get", "purchase", "pagado"), ("Decimal()", D("1000.00")),
        ]

    @pytest.mark.parametrize("request_,expected", [
        (dict(ajustar_deuda=True, total_mc=D("10"), pagado_mc=D("2.005"), tasa_deuda=D("36.5")), "291.82"),
        (dict(ajustar_deuda=True, total_mc=D("10"), pagado_mc=D("4"), tasa_deuda=D("0")), 0),
        (dict(ajustar_deuda=True, total_mc=D("10"), pagado_mc=D("4"), tasa_deuda=D("-1")), 0),
        (dict(ajustar_deuda=True, total_mc=D("10"), pagado_mc=D("10.01"), tasa_deuda=D("50")), "-0.50"),
        (dict(ajustar_deuda=True, total_mc=10, pagado_mc=4, tasa_deuda=2), 12),
        (dict(ajustar_deuda=False, total_cd=D("100"), pagado=D("97.335")), "2.66"),   # 2.665 half-even
        (dict(ajustar_deuda=False, total_cd="12.5", pagado=0), "12.50"),
        (dict(ajustar_deuda=False, total_cd=D("0"), pagado=D("0.00")), "0.00"),
        (dict(ajustar_deuda=0, total_cd=D("1"), pagado=D("3")), "-2.00"),
    ])
    def test_results(self, request_, expected):
        result = cp._get_resta(Obj(Log(), "purchase", id=1, **request_), company(Log(), Obj(Log(), "emp")), None)
        if isinstance(expected, str):
            assert type(result) is D and str(result) == expected
        else:
            assert result == expected and type(result) is int

    @pytest.mark.parametrize("request_,error", [
        (dict(ajustar_deuda=True, total_mc=None, pagado_mc=D("1"), tasa_deuda=D("1")), TypeError),
        (dict(ajustar_deuda=True, total_mc=D("1"), pagado_mc=D("1"), tasa_deuda=None), TypeError),
        (dict(ajustar_deuda=False, total_cd=None, pagado=D("1")), TypeError),
        (dict(ajustar_deuda=False, total_cd="abc", pagado=D("1")), decimal.InvalidOperation),
        (dict(ajustar_deuda=False, total_cd=D("1")), AttributeError),
    ])
    def test_bad_input_raises_the_hosts_error(self, request_, error):
        with pytest.raises(error) as e:
            cp._get_resta(Obj(Log(), "purchase", id=1, **request_), company(Log(), Obj(Log(), "emp")), None)
        assert "models_control.compra_property._get_resta" in entries(e.value)

    def test_unsaved_purchase(self):
        log = Log()
        assert cp._get_resta(Obj(log, "purchase", id=None), company(log, None), None) == 0
        assert log == [("get", "purchase", "id")]


class TestRestaFSteps:
    def test_adjusted_regime_in_order(self):
        log = Log()
        with module_global("decimal", RecordingDecimalModule(log)), \
                module_global("intcomma", recording_intcomma(log)):
            result = cp._get_resta_f(adjusted(log, D("193.20"), D("100"), D("36.50")), conf(log),
                                     company(log, emp(log)), None)
        assert result == "Bs 3,401,80 (USD 93.20)"
        assert log == [("get", "purchase", "id")] + COMPANY_ROW + [
            ("get", "purchase", "ajustar_deuda"), ("get", "purchase", "total_mc"), ("get", "purchase", "pagado_mc"),
            ("get", "purchase", "tasa_deuda"), ("get", "purchase", "tasa_deuda"),
            ("get", "emp", "monto_equivalente_compra"),
            ("decimal.Decimal",), ("Decimal()", D("93.20")), ("decimal.Decimal",), ("Decimal()", D("93.20")),
            ("get", "Conf", "simbol"), ("simbol", ""), ("intcomma", 3401), ("get", "emp", "moneda_cambio"),
        ]

    def test_plain_regime_reads_a_second_company_row(self):
        log = Log()
        first = Obj(log, "first")  # fetched, then replaced before any read
        with module_global("decimal", RecordingDecimalModule(log)), \
                module_global("intcomma", recording_intcomma(log)):
            result = cp._get_resta_f(plain(log, D("2007.50"), D("1000.00")), conf(log),
                                     company(log, first, emp(log, "second")), None)
        assert result == "Bs 1,007,50 (USD 27.60)"
        assert log == [("get", "purchase", "id")] + COMPANY_ROW + [
            ("get", "purchase", "ajustar_deuda"),
            ("decimal.Decimal",), ("get", "purchase", "total_cd"), ("Decimal()", D("2007.50")),
            ("decimal.Decimal",), ("get", "purchase", "pagado"), ("Decimal()", D("1000.00")),
        ] + COMPANY_ROW + [
            ("get", "second", "monto_equivalente_compra"),
            ("get", "second", "valor_cambiario"), ("get", "second", "valor_cambiario"),
            ("decimal.Decimal",), ("Decimal()", D("1007.50") / D("36.50")),
            ("get", "Conf", "simbol"), ("simbol", ""), ("intcomma", 1007), ("get", "second", "moneda_cambio"),
        ]

    @pytest.mark.parametrize("purchase", [
        dict(ajustar_deuda=True, total_mc=D("10"), pagado_mc=D("10.01"), tasa_deuda=D("50")),
        dict(ajustar_deuda=False, total_cd=D("10"), pagado=D("10.50")),
    ], ids=["adjusted", "plain"])
    def test_negative_zero_form_has_no_exchange_part(self, purchase):
        log = Log()
        with module_global("intcomma", recording_intcomma(log)):
            result = cp._get_resta_f(Obj(log, "purchase", id=1, **purchase), conf(log), company(log, emp(log)), None)
        assert result == "Bs -0,50"
        assert not any(e[0] == "intcomma" for e in log)
        assert ("get", "emp", "monto_equivalente_compra") not in log
        # the plain regime's second company row is fetched after the test, so not at all here
        assert log.count(("all", "empresa")) == 1

    @pytest.mark.parametrize("purchase,company_row,expected", [
        # adjusted regime: the purchase's own exchange balance, the literal for a zero local balance
        (dict(total_mc=D("193.20"), pagado_mc=D("100"), tasa_deuda=D("36.50")), dict(switch=False), "Bs 3,401,80"),
        (dict(total_mc=D("16"), pagado_mc=D("0"), tasa_deuda=D("0")), {}, "Bs 0,00 (USD 0,00)"),
        (dict(total_mc=D("16"), pagado_mc=D("0"), tasa_deuda=D("-2")), {}, "Bs 0,00 (USD 0,00)"),
        (dict(total_mc=D("16"), pagado_mc=D("0"), tasa_deuda=D("0")), dict(switch=False), "Bs 0,00"),
        (dict(total_mc=D("0.001"), pagado_mc=0, tasa_deuda=D("1")), {}, "Bs 0,00 (USD 0,00)"),
        (dict(total_mc=D("1.005"), pagado_mc=0, tasa_deuda=D("2")), {}, "Bs 2,01 (USD 1.00)"),
        (dict(total_mc=D("10"), pagado_mc=D("10.03"), tasa_deuda=D("50")), {}, "Bs -1,50 (USD -0.03)"),
        (dict(total_mc=D("40000"), pagado_mc=D("6176.32"), tasa_deuda=D("36.5")), dict(moneda="$"),
         "Bs 1,234,564,32 ($33823.68)"),
        (dict(total_mc=5, pagado_mc=2, tasa_deuda=1), {}, "Bs 3,00 (USD 3.00)"),
    ])
    def test_adjusted_texts(self, purchase, company_row, expected):
        log = Log()
        request = Obj(log, "purchase", id=1, ajustar_deuda=True, **purchase)
        assert cp._get_resta_f(request, conf(log), company(log, emp(log, **company_row)), None) == expected
        assert log.count(("all", "empresa")) == 1

    @pytest.mark.parametrize("purchase,company_row,expected", [
        (dict(total_cd=D("2007.50"), pagado=D("1000")), dict(switch=False), "Bs 1,007,50"),
        (dict(total_cd=D("2007.50"), pagado=D("1000")), dict(rate=D("0")), "Bs 1,007,50 (USD 0.00)"),
        (dict(total_cd=D("2007.50"), pagado=D("1000")), dict(rate=D("-1")), "Bs 1,007,50 (USD 0.00)"),
        (dict(total_cd=D("100"), pagado=D("97.335")), dict(switch=False), "Bs 2,66"),      # 2.665 half-even
        (dict(total_cd=D("1933.20"), pagado=D("1933.20")), {}, "Bs 0,00 (USD 0.00)"),      # no literal here
        (dict(total_cd=D("10"), pagado=D("11.50")), {}, "Bs -1,50 (USD -0.04)"),
        (dict(total_cd=5, pagado=0), dict(rate=2), "Bs 5,00 (USD 2.50)"),
    ])
    def test_plain_texts(self, purchase, company_row, expected):
        log = Log()
        request = Obj(log, "purchase", id=1, ajustar_deuda=False, **purchase)
        assert cp._get_resta_f(request, conf(log), company(log, emp(log), emp(log, **company_row)), None) == expected
        assert log.count(("all", "empresa")) == 2

    @pytest.mark.parametrize("symbol,moneda,error", [(5, "USD ", TypeError), ("Bs ", None, TypeError)])
    def test_bad_label_or_symbol(self, symbol, moneda, error):
        request = Obj(Log(), "purchase", id=1, ajustar_deuda=True, total_mc=D("2"), pagado_mc=0, tasa_deuda=D("1"))
        with pytest.raises(error) as e:
            cp._get_resta_f(request, conf(Log(), symbol), company(Log(), emp(Log(), moneda=moneda)), None)
        assert "models_control.compra_property._get_resta_f" in entries(e.value)

    def test_unsaved_purchase(self):
        log = Log()
        assert cp._get_resta_f(Obj(log, "purchase", id=None), conf(log), company(log, None), None) == 0
        assert log == [("get", "purchase", "id")]


# ---- balances on real rows


def company_queries(queries):
    return sum('"inventarios_empresa"' in q["sql"] for q in queries)


@pytest.mark.django_db
class TestBalancesOnRows:
    @pytest.fixture
    def shop(self, db):
        from inventarios.models import Empresa

        return Empresa.objects.create(nombre="Shop", valor_cambiario=D("36.50"), monto_equivalente_compra=True,
                                      moneda_cambio="USD ", simbolo="Bs ")

    def test_adjusted_regime(self, shop, make_purchase):
        purchase = make_purchase([("15.00", "10"), ("1.80", "24")], [("3650.00", "100.00")],
                                 ajustar_deuda=True, tasa_deuda=D("36.50"))
        with CaptureQueriesContext(connection) as queries:
            text = purchase.resta_f
        assert purchase.resta == D("3401.80") and text == "Bs 3,401,80 (USD 93.20)"
        # the method's one row and the symbol's own read of it
        assert company_queries(queries.captured_queries) == 2

    def test_plain_regime_fetches_the_company_twice(self, shop, make_purchase):
        purchase = make_purchase([("1.10", "50")], [("1000.00", "27.40")], total_cd=D("2007.50"))
        with CaptureQueriesContext(connection) as queries:
            text = purchase.resta_f
        assert purchase.resta == D("1007.50") and text == "Bs 1,007,50 (USD 27.60)"
        assert company_queries(queries.captured_queries) == 3

    def test_unpaid_without_rate_and_overpaid(self, shop, make_purchase):
        unpaid = make_purchase([("2.00", "8")], ajustar_deuda=True, tasa_deuda=D("0"))
        overpaid = make_purchase([("1.00", "10")], [("365.50", "10.00")], total_cd=D("365.00"))
        assert unpaid.resta == 0 and type(unpaid.resta) is int
        assert unpaid.resta_f == "Bs 0,00 (USD 0,00)"
        assert overpaid.resta == D("-0.50") and overpaid.resta_f == "Bs -0,50"

    @pytest.mark.parametrize("fields", [dict(ajustar_deuda=True, tasa_deuda=D("1")), dict(ajustar_deuda=False)])
    def test_empty_company_table_raises_index_error(self, make_purchase, fields):
        purchase = make_purchase([("1.00", "1")], **fields)
        from inventarios.models import Empresa

        assert not Empresa.objects.exists()
        for figure, name in [("resta", "_get_resta"), ("resta_f", "_get_resta_f")]:
            with pytest.raises(IndexError) as e:
                getattr(purchase, figure)
            assert "models_control.compra_property." + name in entries(e.value)

    def test_unsaved_purchase_runs_no_query(self, shop, django_assert_num_queries):
        from inventarios.models import Compra

        with django_assert_num_queries(0):
            assert Compra().resta == 0 and Compra(ajustar_deuda=True).resta_f == 0


@pytest.mark.django_db
def test_sample_purchases():
    from inventarios import sample

    compras = sample.load()["compras"]
    table = {
        numero: [str(getattr(c, name)) for name in ["total_mc", "pagado", "pagado_mc", "resta", "resta_f"]]
        for numero, c in compras.items()
    }
    for row in table.values():
        row[2] = str(D(row[2]).quantize(D("0.01")))  # pagado_mc carries the database's own scale
    assert table == {
        "C-0001": ["193.20", "3650.00", "100.00", "3401.80", "Bs 3,401,80 (USD 93.20)"],
        "C-0002": ["54.00", "1933.20", "54.00", "0.00", "Bs 0,00 (USD 0.00)"],
        "C-0003": ["55.00", "1000.00", "27.40", "1007.50", "Bs 1,007,50 (USD 27.60)"],
        "C-0004": ["16.00", "0.00", "0.00", "0", "Bs 0,00 (USD 0,00)"],
        "C-0005": ["15.00", "548.00", "15.01", "-0.50", "Bs -0,50"],
    }
