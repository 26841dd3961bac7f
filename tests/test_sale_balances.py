"""Sale balances in local and exchange currency and the sale balance text, in both debt
regimes: with journalling hosts for the order of reads, calls and queries, and on rows
of the example application."""

import decimal
import io
import re
import traceback
from collections import Counter
from decimal import Decimal as D

import pytest
from django.db import connection
from django.db.models import Sum
from django.test.utils import CaptureQueriesContext

import models_control as mc
from hosts import FakeModel, Log, RecordingDecimalModule, module_global, python_error, without_global
from sale_hosts import MISSING, PaymentModel, Rate, RecordingSum, events, hosts

vp = mc.venta_property
METHODS = [vp._get_resta, vp._get_resta_mc, vp._get_resta_f]
BY_NAME = {m.__name__: m for m in METHODS}
PLAIN = {"ajustar_deuda": False}


def call(method, log, sale=None, company=None, conf=None, suma_p=None):
    request, Conf, Empresa, _ = hosts(log, sale, company, conf)
    return method(request, Conf, Empresa, PaymentModel(log, suma_p))


# ---- the shared opening


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.__name__)
class TestOpening:
    def test_unsaved_sale_touches_nothing(self, method):
        log = Log()
        result = call(method, log, sale={"id": None})
        assert result == 0 and type(result) is int
        assert log == [("get", "sale", "id")]

    def test_empty_company_table_fails_before_conf(self, method):
        log = Log()
        request, Conf, _, DP = hosts(log)
        with pytest.raises(IndexError):
            method(request, Conf, FakeModel(log, "empresa", rows=[]), DP)
        assert log == [("get", "sale", "id"), ("all", "empresa"), ("getitem", "empresa", 0)]

    @pytest.mark.parametrize("company", [{}, PLAIN], ids=["adjusted", "plain"])
    def test_company_row_then_conf_in_order(self, method, company):
        log = Log()
        call(method, log, company=company)
        places = [] if method is vp._get_resta else [("conf", "decimales_mc", "")]
        assert log[:6 + len(places)] == [
            ("get", "sale", "id"), ("all", "empresa"), ("getitem", "empresa", 0), *places,
            ("conf", "valor_cobro_mc", ""), ("conf", "valor_cambio_mc", ""), ("get", "emp", "ajustar_deuda"),
        ]


@pytest.mark.parametrize("company", [{}, PLAIN], ids=["adjusted", "plain"])
@pytest.mark.parametrize("show", [True, False])
def test_conf_is_called_once_per_value(company, show):
    calls = {}
    for method in METHODS:
        log = Log()
        call(method, log, company={**company, "monto_equivalente_venta": show}, suma_p=D("10"))
        calls[method.__name__] = Counter(e[1] for e in events(log, "conf"))
    assert calls == {
        "_get_resta": {"valor_cobro_mc": 1, "valor_cambio_mc": 1},
        "_get_resta_mc": {"decimales_mc": 1, "valor_cobro_mc": 1, "valor_cambio_mc": 1},
        "_get_resta_f": {"decimales_mc": 1, "valor_cobro_mc": 1, "valor_cambio_mc": 1, "simbol": 1},
    }


# ---- the adjusted regime


class TestAdjusted:
    def test_local_balance_steps(self):
        log = Log()
        with module_global("decimal", RecordingDecimalModule(log)):
            result = call(vp._get_resta, log)
        assert result == D("270.00") and type(result) is D
        assert log[6:] == [
            ("get", "sale", "total_mc"), ("get", "sale", "pagado_mc"),
            # decimal.Decimal is looked up before its argument is worked out
            ("decimal.Decimal",), ("get", "emp", "valor_cambiario"), ("Decimal()", D("270.00")),
            # the unchanged-rate test stops at its first part
            ("get", "sale", "pagado_mc"),
        ]

    @pytest.mark.parametrize("places,expected", [(2, D("60.00")), (0, D("60")), (3, D("60.000"))])
    def test_exchange_balance_at_the_collection_rate(self, places, expected):
        result = call(vp._get_resta_mc, Log(), conf={"decimales_mc": places})
        assert result == expected and str(result) == str(expected)

    def test_text(self):
        assert call(vp._get_resta_f, Log()) == "Bs 270,00 (USD 60.00)"
        assert call(vp._get_resta_f, Log(), company={"monto_equivalente_venta": False}) == "Bs 270,00"

    def test_unchanged_rate_shows_the_totals(self):
        sale = {"pagado_mc": 0, "total_cd": D("449.99")}
        assert call(vp._get_resta, Log(), sale) == D("449.99")
        assert call(vp._get_resta_mc, Log(), sale) == D("100.00")
        assert call(vp._get_resta_f, Log(), sale) == "Bs 449,99 (USD 100.00)"

    def test_moved_company_rate_revalues_the_debt(self):
        sale = {"pagado_mc": 0, "tasa": D("4.0"), "total_cd": D("400.00")}
        assert call(vp._get_resta, Log(), sale) == D("450.00")
        assert call(vp._get_resta_mc, Log(), sale) == D("100.00")
        assert call(vp._get_resta_f, Log(), sale) == "Bs 450,00 (USD 100.00)"

    def test_unchanged_rate_keeps_the_type_of_total_cd(self):
        sale = {"pagado_mc": 0, "total_cd": 449.999}
        result = call(vp._get_resta, Log(), sale)
        assert result == 450.0 and type(result) is float

    def test_zero_total_cd_with_unchanged_rate_gives_a_zero_exchange_balance(self):
        sale = {"pagado_mc": 0, "total_cd": D("0.00")}
        result = call(vp._get_resta_mc, Log(), sale)
        assert result == 0 and str(result) == "0.00"
        assert call(vp._get_resta_f, Log(), sale) == "Bs 0,00 (USD 0,00)"

    def test_settled_balance(self):
        sale = {"pagado_mc": D("100")}
        assert str(call(vp._get_resta_mc, Log(), sale)) == "0.00"
        assert call(vp._get_resta, Log(), sale) == 0
        assert call(vp._get_resta_f, Log(), sale) == "Bs 0,00 (USD 0,00)"

    @pytest.mark.parametrize("pagado_mc,text", [
        (D("100.1"), "Bs -0,45"),      # -0.45 local: no exchange part
        (D("100.4"), "Bs -1,80 (USD -0.40)"),
    ])
    def test_overpaid(self, pagado_mc, text):
        assert call(vp._get_resta_f, Log(), {"pagado_mc": pagado_mc}) == text

    def test_mixed_number_types_fail_like_python(self):
        with pytest.raises(TypeError) as e:
            call(vp._get_resta, Log(), company={"valor_cambiario": 4.5})
        assert (TypeError, str(e.value)) == python_error(lambda: D("60") * 4.5)


# the unchanged-rate test: pagado_mc == 0, then vc == vcamb, then valor_cambiario == tasa
SHORT_CIRCUIT = {
    "paid": ({"pagado_mc": D("40")}, D("4.5"), [("get", "sale", "pagado_mc")], False),
    "rates differ": ({"pagado_mc": 0}, D("5"), [("get", "sale", "pagado_mc"), ("==", "vc", "vcamb")], False),
    "sale rate moved": ({"pagado_mc": 0, "tasa": D("4")}, D("4.5"), [
        ("get", "sale", "pagado_mc"), ("==", "vc", "vcamb"),
        ("get", "emp", "valor_cambiario"), ("get", "sale", "tasa")], False),
    "holds": ({"pagado_mc": 0}, D("4.5"), [
        ("get", "sale", "pagado_mc"), ("==", "vc", "vcamb"),
        ("get", "emp", "valor_cambiario"), ("get", "sale", "tasa")], True),
}
TOTALS = [("get", "sale", "total_mc"), ("get", "sale", "total_cd")]
# what each method does after the test, when it holds and when it fails
AFTER_TEST = {
    "_get_resta": ([("get", "sale", "total_cd")], []),
    "_get_resta_mc": (TOTALS, [("/", "vc")]),
    "_get_resta_f": (
        TOTALS + [("get", "emp", "monto_equivalente_venta"), ("conf", "simbol", ""), ("get", "emp", "moneda_cambio")],
        [("get", "emp", "monto_equivalente_venta"), ("/", "vc"), ("conf", "simbol", ""),
         ("get", "emp", "moneda_cambio")],
    ),
}


@pytest.mark.parametrize("case", SHORT_CIRCUIT)
@pytest.mark.parametrize("name", AFTER_TEST)
def test_unchanged_rate_test_short_circuits(name, case):
    sale, vcamb, test_events, holds = SHORT_CIRCUIT[case]
    log = Log()
    conf = {"valor_cobro_mc": Rate(log, "vc", D("4.5")), "valor_cambio_mc": Rate(log, "vcamb", vcamb)}
    call(BY_NAME[name], log, sale, conf=conf)
    # after the product with the company rate
    tail = log[log.index(("get", "emp", "valor_cambiario")) + 1:]
    assert tail == test_events + AFTER_TEST[name][0 if holds else 1]


# ---- the plain regime


class TestPlain:
    def test_local_balance_steps(self):
        log = Log()
        with module_global("decimal", RecordingDecimalModule(log)), module_global("Sum", RecordingSum(log)):
            result = call(vp._get_resta, log, company=PLAIN, suma_p=D("100.00"))
        assert result == D("350.00") and type(result) is D
        assert log[6:] == [
            ("get", "sale", "id"), ("filter", (), {"venta_id": 7}),
            ("get", "payments", "aggregate"), ("Sum", "monto"), ("aggregate", (), {"suma_p": Sum("monto")}),
            ("item", "suma_p"), ("item", "suma_p"),
            ("decimal.Decimal",), ("get", "sale", "total_cd"), ("Decimal()", D("450.00")),
            ("decimal.Decimal",), ("Decimal()", D("100.00")),
        ]

    def test_no_payments(self):
        log = Log()
        with module_global("decimal", RecordingDecimalModule(log)):
            result = call(vp._get_resta, log, {"total_cd": D("12.345")}, PLAIN, suma_p=None)
        assert result == D("12.34")
        assert events(log, "item") == [("item", "suma_p")]
        assert log[-1] == ("Decimal()", 0) and type(log[-1][1]) is int

    def test_payments_exceeding_the_total(self):
        assert call(vp._get_resta, Log(), company=PLAIN, suma_p=D("500")) == D("-50.00")
        assert call(vp._get_resta_f, Log(), company=PLAIN, suma_p=D("500")) == "Bs -50,00 (USD 60.00)"
        assert call(vp._get_resta_f, Log(), company=PLAIN, suma_p=D("450.40")) == "Bs -0,40"

    def test_exchange_balance_reads_no_payments_and_no_rates(self):
        log = Log()
        request, Conf, Empresa, _ = hosts(log, company={**PLAIN, "valor_cambiario": None})
        assert vp._get_resta_mc(request, Conf, Empresa, None) == D("60.00")
        assert log[7:] == [("get", "sale", "total_mc"), ("get", "sale", "pagado_mc"), ("get", "sale", "pagado_mc")]

    @pytest.mark.parametrize("vcamb,expected,reads", [
        (D("4.5"), D("100.00"), [("==", "vc", "vcamb"), ("get", "sale", "total_mc")]),
        (D("5"), D("100.00"), [("==", "vc", "vcamb")]),
    ])
    def test_nothing_paid_at_unchanged_rates_gives_total_mc(self, vcamb, expected, reads):
        log = Log()
        conf = {"valor_cobro_mc": Rate(log, "vc", D("4.5")), "valor_cambio_mc": Rate(log, "vcamb", vcamb)}
        sale = {"pagado_mc": 0, "total_mc": D("100"), "total_cd": D("1")}
        assert call(vp._get_resta_mc, log, sale, PLAIN, conf) == expected
        assert log[10:] == reads

    def test_text_steps(self):
        log = Log()
        text = call(vp._get_resta_f, log, company=PLAIN, suma_p=D("100"))
        assert text == "Bs 350,00 (USD 60.00)"
        assert [e for e in log if e[0] in ("get", "conf")][7:] == [
            ("get", "sale", "total_cd"),
            ("get", "emp", "monto_equivalente_venta"), ("get", "emp", "valor_cambiario"),
            ("get", "sale", "total_mc"), ("get", "sale", "pagado_mc"), ("get", "sale", "pagado_mc"),
            ("conf", "simbol", ""), ("get", "emp", "moneda_cambio"),
        ]

    @pytest.mark.parametrize("rate,places,expected", [
        (D("0"), 2, "Bs 350,00 (USD 0.00)"),
        (D("-1"), 2, "Bs 350,00 (USD 0.00)"),
        (D("0"), 0, "Bs 350,00 (USD 0)"),
        (D("4.5"), 0, "Bs 350,00 (USD 60)"),
    ])
    def test_text_exchange_value(self, rate, places, expected):
        company = {**PLAIN, "valor_cambiario": rate}
        assert call(vp._get_resta_f, Log(), company=company, conf={"decimales_mc": places}, suma_p=D("100")) == expected

    def test_zero_balance_has_no_literal(self):
        sale = {"pagado_mc": D("100")}
        assert call(vp._get_resta_f, Log(), sale, PLAIN, suma_p=D("450")) == "Bs 0,00 (USD 0.00)"

    def test_switch_off_reads_neither_label_nor_rate(self):
        log = Log()
        company = {**PLAIN, "monto_equivalente_venta": False, "moneda_cambio": MISSING, "valor_cambiario": None}
        assert call(vp._get_resta_f, log, company=company, conf={"decimales_mc": "x"}, suma_p=D("100")) == "Bs 350,00"
        assert ("get", "emp", "valor_cambiario") not in log


# ---- the text: a rounded total, and the division only where it is shown


class TestUnroundedTotal:
    @pytest.mark.parametrize("total_cd,number,text", [
        (D("12.999"), D("13.00"), "Bs 13,00"),
        (D("12.994"), D("12.99"), "Bs 12,99"),
        (12.999, 13.0, "Bs 13,00"),
        (D("-0.999"), D("-1.00"), "Bs -1,00"),
        (D("-0.004"), D("-0.00"), "Bs 0,00"),
    ])
    def test_text_shows_the_rounded_total(self, total_cd, number, text):
        sale = {"pagado_mc": 0, "total_cd": total_cd}
        assert call(vp._get_resta_f, Log(), sale, {"monto_equivalente_venta": False}) == text
        # the same amount as the number
        assert str(call(vp._get_resta, Log(), sale)) == str(number)


class TestCollectionRateDivision:
    ZERO_RATE = {"valor_cobro_mc": D("0")}

    def test_exchange_balance_reports_a_zero_rate(self):
        with pytest.raises(decimal.DivisionByZero):
            call(vp._get_resta_mc, Log(), conf=self.ZERO_RATE)
        with pytest.raises(decimal.InvalidOperation):
            call(vp._get_resta_mc, Log(), {"pagado_mc": D("100")}, conf=self.ZERO_RATE)

    @pytest.mark.parametrize("sale,show,expected", [
        ({}, False, "Bs 270,00"),                            # the exchange amount is not shown
        ({"pagado_mc": D("100")}, True, "Bs 0,00 (USD 0,00)"),  # a zero balance shows the literal
        ({"pagado_mc": D("100.1")}, True, "Bs -0,45"),        # the negative-zero form
    ])
    def test_text_divides_only_where_the_result_is_written(self, sale, show, expected):
        log = Log()
        conf = {"valor_cobro_mc": Rate(log, "vc", D("0"))}
        assert call(vp._get_resta_f, log, sale, {"monto_equivalente_venta": show}, conf) == expected
        assert ("/", "vc") not in log

    def test_text_with_the_exchange_amount_reports_a_zero_rate(self):
        with pytest.raises(decimal.DivisionByZero):
            call(vp._get_resta_f, Log(), conf=self.ZERO_RATE)

    def test_division_comes_after_the_switch_and_before_the_symbol(self):
        log = Log()
        conf = {"valor_cobro_mc": Rate(log, "vc", D("4.5"))}
        assert call(vp._get_resta_f, log, conf=conf) == "Bs 270,00 (USD 60.00)"
        tail = [e for e in log if e[0] in ("/", "conf", "get")][-4:]
        assert tail == [("get", "emp", "monto_equivalente_venta"), ("/", "vc"), ("conf", "simbol", ""),
                        ("get", "emp", "moneda_cambio")]


# ---- bad input


def entry_names(error):
    return [fs.name for fs in traceback.extract_tb(error.__traceback__)]


D_NONE = python_error(lambda: D(None))
SUB_NONE = python_error(lambda: None - D("40"))
SUB_NONE_RIGHT = python_error(lambda: D("100") - None)
MUL_NONE = python_error(lambda: D("60") * None)
ROUND_STR = python_error(lambda: round(D("60"), "2"))


@pytest.mark.parametrize("name,sale,company,conf,error", [
    ("_get_resta", {"total_mc": None}, {}, {}, SUB_NONE),
    ("_get_resta_mc", {"pagado_mc": None}, {}, {}, SUB_NONE_RIGHT),
    ("_get_resta_f", {}, {"valor_cambiario": None}, {}, MUL_NONE),
    ("_get_resta", {"total_cd": None}, PLAIN, {}, D_NONE),
    ("_get_resta_f", {"total_cd": None}, PLAIN, {}, D_NONE),
    ("_get_resta", {"total_cd": "abc"}, PLAIN, {}, (decimal.InvalidOperation, str([decimal.ConversionSyntax]))),
    ("_get_resta_mc", {}, {}, {"decimales_mc": "2"}, ROUND_STR),
    ("_get_resta_mc", {}, PLAIN, {"decimales_mc": 2.5}, python_error(lambda: round(D("60"), 2.5))),
    ("_get_resta_f", {}, {}, {"decimales_mc": "2"}, ROUND_STR),
    ("_get_resta_f", {}, PLAIN, {"decimales_mc": "2"}, ROUND_STR),
    ("_get_resta_mc", {}, {}, {"valor_cobro_mc": MISSING}, (AttributeError, "valor_cobro_mc")),
    ("_get_resta_f", {}, {"monto_equivalente_venta": MISSING}, {}, (AttributeError, "monto_equivalente_venta")),
    ("_get_resta", {}, {"ajustar_deuda": MISSING}, {}, (AttributeError, "ajustar_deuda")),
])
def test_errors_pass_unchanged_with_the_entry(name, sale, company, conf, error):
    with pytest.raises(error[0]) as e:
        call(BY_NAME[name], Log(), sale, company, conf, suma_p=D("100"))
    assert str(e.value) == error[1]
    assert f"models_control.venta_property.{name}" in entry_names(e.value)


@pytest.mark.parametrize("sale,company", [
    ({"pagado_mc": D("100")}, {}),                                # the zero exchange literal
    ({}, {"monto_equivalente_venta": False}),                     # no exchange part
    ({"pagado_mc": D("100.1")}, {}),                              # the negative-zero form
])
def test_places_are_used_only_for_a_computed_exchange_value(sale, company):
    assert call(vp._get_resta_f, Log(), sale, company, {"decimales_mc": "2"})


def test_switch_is_read_only_past_the_negative_zero_test():
    company = {"monto_equivalente_venta": MISSING}
    assert call(vp._get_resta_f, Log(), {"pagado_mc": D("100.1")}, company) == "Bs -0,45"


@pytest.mark.parametrize("name", ["decimal", "Sum"])
def test_module_names_are_looked_up_at_each_use(name):
    with without_global(name), pytest.raises(NameError) as e:
        call(vp._get_resta, Log(), company=PLAIN)
    assert str(e.value) == f"name '{name}' is not defined"
    assert call(vp._get_resta, Log(), company=PLAIN) == D("450.00")


# ---- on rows of the example application


@pytest.fixture
def shop(db, monkeypatch):
    """The first company row, an exchange payment type, and pagado_mc served from the payment rows."""
    from inventarios.models import Empresa, Tipo_Pago, Venta

    monkeypatch.setattr(Venta, "pagado_mc", property(
        lambda self: sum((p.pagado_mc for p in self.pagos.all()), D("0.00"))))
    usd = Tipo_Pago.objects.create(nombre="USD", moneda_cambio=True, decimales=2)

    def company(**fields):
        fields = {"nombre": "Tienda", "valor_cambiario": D("36.50"), "valor_cobro_mc": D("36.50"),
                  "valor_cambio_mc": D("36.50"), "monto_equivalente_venta": True, "moneda_cambio": "USD ",
                  "simbolo": "Bs ", "decimales_mc": 2, **fields}
        return Empresa.objects.create(**fields)

    company.usd = usd
    return company


@pytest.fixture
def sales(shop, make_sale):
    from inventarios.models import DetallePago

    def sale(tasa, lines, payments):
        s = make_sale([{"precio": p, "cantidad": c, "subtotal_mc": mc_} for p, c, mc_ in lines], tasa=D(tasa))
        for monto, monto_mc, variante in payments:
            DetallePago.objects.create(venta=s, tipo_pago=shop.usd, monto=D(monto),
                                       monto_moneda_cambio=D(monto_mc), pagovariante_mc=D(variante))
        return s

    return {
        "revalued": sale("35.80", [("358.00", "1", "10.0000")], [("143.20", "4.00", "0")]),
        "unpaid": sale("36.50", [("73.00", "2", "4.0000")], []),
        "settled": sale("36.50", [("36.50", "2", "2.0000")], [("73.00", "2.00", "0")]),
        "overpaid": sale("36.50", [("36.50", "1", "1.0000")], [("36.90", "1.11", "0.10")]),
    }


# sale: (resta, resta_mc, resta_f) for each regime
ON_ROWS = {
    True: {
        "revalued": (D("219.00"), D("6.00"), "Bs 219,00 (USD 6.00)"),
        "unpaid": (D("146.00"), D("4.00"), "Bs 146,00 (USD 4.00)"),
        "settled": (D("0.00"), D("0.00"), "Bs 0,00 (USD 0,00)"),
        "overpaid": (D("-0.36"), D("-0.01"), "Bs -0,36"),
    },
    False: {
        "revalued": (D("214.80"), D("6.00"), "Bs 214,80 (USD 6.00)"),
        "unpaid": (D("146.00"), D("4.00"), "Bs 146,00 (USD 4.00)"),
        "settled": (D("0.00"), D("0.00"), "Bs 0,00 (USD 0.00)"),
        "overpaid": (D("-0.40"), D("-0.01"), "Bs -0,40"),
    },
}


def payment_sums(queries):
    return [q["sql"] for q in queries if "suma_p" in q["sql"]]


@pytest.mark.django_db
class TestOnRows:
    @pytest.mark.parametrize("adjusted", [True, False], ids=["adjusted", "plain"])
    def test_both_regimes(self, shop, sales, adjusted):
        from inventarios.models import Conf, DetallePago, Empresa

        shop(ajustar_deuda=adjusted)
        shop(ajustar_deuda=not adjusted, nombre="second row, never read")
        for label, (resta, resta_mc, resta_f) in ON_ROWS[adjusted].items():
            sale = sales[label]
            args = (Conf, Empresa, DetallePago)
            with CaptureQueriesContext(connection) as queries:
                got = (sale._get_resta(*args), sale._get_resta_mc(*args), sale._get_resta_f(*args))
            assert got == (resta, resta_mc, resta_f), label
            assert [type(g) for g in got] == [D, D, str]
            assert str(got[0]) == str(resta) and str(got[1]) == str(resta_mc)
            # only the plain regime sums the payment records, and only for the local balance
            assert len(payment_sums(queries)) == (0 if adjusted else 2), label
            # the host serves the same figures as properties
            assert (sale.resta, sale.resta_mc, sale.resta_f) == got

    def test_switch_off(self, shop, sales):
        shop(ajustar_deuda=True, monto_equivalente_venta=False)
        assert [s.resta_f for s in sales.values()] == ["Bs 219,00", "Bs 146,00", "Bs 0,00", "Bs -0,36"]

    def test_unsaved_sale_runs_no_query(self, shop, django_assert_num_queries):
        from inventarios.models import Conf, DetallePago, Empresa, Venta

        shop(ajustar_deuda=True)
        with django_assert_num_queries(0):
            assert [m(Venta(), Conf, Empresa, DetallePago) for m in METHODS] == [0, 0, 0]

    def test_no_company_row(self, sales):
        from inventarios.models import Conf, DetallePago, Empresa

        for method in METHODS:
            with pytest.raises(IndexError):
                method(sales["unpaid"], Conf, Empresa, DetallePago)


# ---- the demo


def table_after(lines, title):
    """{label: {column: cell}} of the table printed under the title line."""
    i = lines.index(title)
    header, dashes = lines[i + 1], lines[i + 2]
    spans = [m.span() for m in re.finditer(r"-+", dashes)]
    names = [header[a:b].strip() for a, b in spans]
    rows = {}
    for line in lines[i + 3:]:
        if not line or line.startswith("not built"):
            break
        cells = [line[a:b].strip() for a, b in spans]
        rows[cells[0]] = dict(zip(names[1:], cells[1:]))
    return rows


# resta, resta_mc, resta_f of each sample sale
DEMO = {
    "ajustar_deuda=True": {
        "V-0001": ("0.00", "0.00", "Bs 0,00 (USD 0,00)"),
        "V-0002": ("109.50", "3.00", "Bs 109,50 (USD 3.00)"),
        "V-0003": ("438.00", "12.00", "Bs 438,00 (USD 12.00)"),     # re-valued at today's rate
        "V-0006": ("-18.25", "-0.50", "Bs -18,25 (USD -0.50)"),
        "V-0007": ("255.50", "7.00", "Bs 255,50 (USD 7.00)"),       # unpaid at today's rate: the totals
        "V-0008": ("-0.36", "-0.01", "Bs -0,36"),
    },
    "ajustar_deuda=False": {
        "V-0001": ("0.00", "0.00", "Bs 0,00 (USD 0.00)"),
        "V-0002": ("109.50", "3.00", "Bs 109,50 (USD 3.00)"),
        "V-0003": ("429.60", "12.00", "Bs 429,60 (USD 12.00)"),
        "V-0006": ("-36.50", "-0.50", "Bs -36,50 (USD -0.50)"),
        "V-0007": ("255.50", "7.00", "Bs 255,50 (USD 7.00)"),
        "V-0008": ("-0.40", "-0.01", "Bs -0,40"),
    },
}


@pytest.mark.django_db
def test_demo_prints_the_balances_in_both_regimes(monkeypatch):
    from django.core.management import call_command

    from inventarios import sample
    from inventarios.models import Empresa, Venta

    monkeypatch.setattr(Venta, "pagado_mc", property(
        lambda self: sum((p.pagado_mc for p in self.pagos.all()), D("0.00"))))
    sample.load()
    out = io.StringIO()
    call_command("figures", "--width", "0", stdout=out)
    lines = out.getvalue().splitlines()
    for (title, _), (key, expected) in zip(sample.SALE_REGIMES, DEMO.items()):
        heading = "Sale balances, %s (%s)" % (title, key)
        rows = table_after(lines, heading)
        got = {n: (rows[n]["resta"], rows[n]["resta_mc"], rows[n]["resta_f"]) for n in expected}
        assert got == expected, key
    # the company row is left as loaded
    assert Empresa.objects.get().ajustar_deuda is True
