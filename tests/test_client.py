"""Client figures: the purchase count, the consumption and debt sums and their texts."""

import traceback
from decimal import Decimal as D

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

import models_control as mc
from hosts import FakeManager, Log, Obj, conf, module_global, recording_intcomma

kp = mc.cliente_property

SUMS = [
    (kp._get_consumos_local, "total_cd"),
    (kp._get_consumos_mc, "total_mc"),
    (kp._get_deuda, "deuda"),
    (kp._get_deuda_mc, "deuda_mc"),
]
TEXTS = [
    (kp._get_consumos, "consumos_local", "consumos_mc"),
    (kp._get_por_cancelar, "deuda", "deuda_mc"),
]


def entries(error):
    return [fs.name for fs in traceback.extract_tb(error.__traceback__)]


def ventas(log, *rows):
    return Obj(log, "Venta", objects=FakeManager(log, "ventas", rows=rows))


# ---- the purchase count


class RecordingQ:
    """Stands in for Q: journals each construction and each negation."""

    def __init__(self, log):
        self.log = log

    def __call__(self, **kwargs):
        self.log.append(("Q", kwargs))
        log = self.log

        class Condition:
            def __invert__(self):
                log.append(("~", kwargs))
                return ("not", kwargs)

        return Condition()


class TestCountSteps:
    @pytest.mark.parametrize("rows,expected", [([1, 2, 3], 3), ([], 0)])
    def test_steps_in_order(self, rows, expected):
        log = Log()
        with module_global("Q", RecordingQ(log)):
            result = kp._get_ncompras(Obj(log, "client", cedula="V-1"), ventas(log, *rows))
        assert result == expected and type(result) is int
        credit, ret = {"documento": "Nota_Credito"}, {"documento": "Devolucion"}
        assert log == [
            ("get", "client", "cedula"),
            ("get", "Venta", "objects"),
            ("Q", credit), ("~", credit), ("Q", ret), ("~", ret),
            ("get", "client", "cedula"),
            ("filter", "ventas", (("not", credit), ("not", ret)), {"cedula": "V-1"}),
            ("count", "ventas"),
        ]

    def test_count_that_is_not_true_gives_the_integer_zero(self):
        class QS:
            def count(self):
                return D("0")

        venta = Obj(Log(), "Venta", objects=Obj(Log(), "m", filter=lambda *a, **k: QS()))
        result = kp._get_ncompras(Obj(Log(), "client", cedula="V-1"), venta)
        assert result == 0 and type(result) is int


# ---- the sales sums


@pytest.mark.parametrize("method,attribute", SUMS)
class TestSumSteps:
    def test_steps_in_order(self, method, attribute):
        log = Log()
        rows = [Obj(log, f"sale{i}", **{attribute: v}) for i, v in enumerate([D("1.50"), D("2.25")])]
        result = method(Obj(log, "client", cedula="V-1"), ventas(log, *rows))
        assert type(result) is D and str(result) == "3.75"
        assert log == [
            ("get", "client", "cedula"),
            ("get", "Venta", "objects"),
            ("get", "client", "cedula"),
            ("filter", "ventas", (), {"cedula": "V-1"}),
            ("iter", "ventas"),
            ("get", "sale0", attribute), ("get", "sale1", attribute),
        ]

    @pytest.mark.parametrize("values,expected", [
        ([], 0),
        ([D("5.00"), D("-5.00")], 0),
        ([D("0.00")], 0),
        ([D("-0.50")], D("-0.50")),
        ([1, 2.5], 3.5),
        ([D("1.005"), D("2")], D("3.005")),     # not rounded
    ])
    def test_results(self, method, attribute, values, expected):
        rows = [Obj(Log(), "sale", **{attribute: v}) for v in values]
        result = method(Obj(Log(), "client", cedula="V-1"), ventas(Log(), *rows))
        assert result == expected and type(result) is type(expected)
        if type(expected) is D:
            assert str(result) == str(expected)

    @pytest.mark.parametrize("values,error", [
        ([D("1"), None], TypeError),
        (["1.00"], TypeError),        # the built-in sum starts from the integer 0
    ])
    def test_bad_row_values_raise(self, method, attribute, values, error):
        rows = [Obj(Log(), "sale", **{attribute: v}) for v in values]
        with pytest.raises(error) as e:
            method(Obj(Log(), "client", cedula="V-1"), ventas(Log(), *rows))
        assert "models_control.cliente_property." + method.__name__ in entries(e.value)

    def test_missing_attribute_on_a_row(self, method, attribute):
        with pytest.raises(AttributeError):
            method(Obj(Log(), "client", cedula="V-1"), ventas(Log(), Obj(Log(), "sale")))


# ---- the figure texts


def company(log, *rows):
    return Obj(log, "Empresa", objects=FakeManager(log, "empresa", rows=rows))


def emp(log, switch=True, moneda="USD "):
    return Obj(log, "emp", precio_otra_moneda=switch, moneda_cambio=moneda)


COMPANY_ROW = [("get", "Empresa", "objects"), ("all", "empresa"), ("getitem", "empresa", 0)]


@pytest.mark.parametrize("method,local,exchange", TEXTS)
class TestTextSteps:
    def test_three_fields_in_order(self, method, local, exchange):
        log = Log()
        client = Obj(log, "client", cedula="V-1", **{local: D("12.999"), exchange: D("0.356")})
        with module_global("intcomma", recording_intcomma(log)):
            result = method(client, None, company(log, emp(log)), conf(log))
        assert result == "Bs 13,00 (USD 0.356)"
        assert log == [("get", "client", "cedula")] + COMPANY_ROW + [
            ("get", "emp", "precio_otra_moneda"),
            ("get", "Conf", "simbol"), ("simbol", ""),
            ("get", "client", local),          # read once, rounded once
            ("intcomma", 13),
            ("get", "emp", "moneda_cambio"), ("get", "client", exchange),
        ]

    def test_negative_zero_skips_intcomma(self, method, local, exchange):
        log = Log()
        client = Obj(log, "client", cedula="V-1", **{local: D("-0.50"), exchange: D("-0.01")})
        with module_global("intcomma", recording_intcomma(log)):
            result = method(client, None, company(log, emp(log)), conf(log))
        assert result == "Bs -0,50 (USD -0.01)"
        assert not any(e[0] == "intcomma" for e in log)
        assert log.count(("get", "client", local)) == 1

    def test_plain_text_without_the_switch(self, method, local, exchange):
        log = Log()
        client = Obj(log, "client", cedula="V-1", **{local: D("-0.50"), exchange: D("9")})
        result = method(client, None, company(log, emp(log, switch=False)), conf(log))
        assert result == "-0.50"
        assert log == [("get", "client", "cedula")] + COMPANY_ROW + [
            ("get", "emp", "precio_otra_moneda"), ("get", "client", local),
        ]

    @pytest.mark.parametrize("value,other,expected", [
        (D("-0.50"), D("-0.01"), "Bs -0,50 (USD -0.01)"),
        (D("-1.50"), D("-0.04"), "Bs -1,50 (USD -0.04)"),
        (D("12.999"), D("0.356"), "Bs 13,00 (USD 0.356)"),
        (D("0.995"), D("0.027"), "Bs 1,00 (USD 0.027)"),       # half-even to 1.00
        (D("-0.996"), 0, "Bs -1,00 (USD 0)"),
        (D("-0.004"), 0, "Bs 0,00 (USD 0)"),                  # rounds to zero: no sign
        (D("-0.005"), 0, "Bs 0,00 (USD 0)"),
        (D("-0.006"), 0, "Bs -0,01 (USD 0)"),
        (D("1234567.891"), D("33823.7778"), "Bs 1,234,567,89 (USD 33823.7778)"),
        (D("-1234.5"), D("-33.8"), "Bs -1,234,50 (USD -33.8)"),
        (0, 0, "Bs 0,00 (USD 0)"),
        (5, "n/a", "Bs 5,00 (USD n/a)"),
        (-0.5, -0.01, "Bs -0,50 (USD -0.01)"),
        (2.675, 0.07, "Bs 2,67 (USD 0.07)"),                  # the float rounds to 2.67
    ])
    def test_three_field_texts(self, method, local, exchange, value, other, expected):
        client = Obj(Log(), "client", cedula="V-1", **{local: value, exchange: other})
        assert method(client, None, company(Log(), emp(Log())), conf(Log())) == expected

    @pytest.mark.parametrize("value,expected", [
        (0, "0"), (D("12.999"), "12.999"), (None, "None"), (D("-0.50"), "-0.50"),
    ])
    def test_plain_texts(self, method, local, exchange, value, expected):
        client = Obj(Log(), "client", cedula="V-1", **{local: value})
        assert method(client, None, company(Log(), emp(Log(), switch=False)), conf(Log())) == expected

    def test_empty_text_gives_the_integer_zero(self, method, local, exchange):
        class Blank:
            def __str__(self):
                return ""

        client = Obj(Log(), "client", cedula="V-1", **{local: Blank()})
        result = method(client, None, company(Log(), emp(Log(), switch=False)), conf(Log()))
        assert result == 0 and type(result) is int

    @pytest.mark.parametrize("value,symbol,moneda,rows_,error", [
        (None, "Bs ", "USD ", 1, TypeError),
        (D("1"), "Bs ", None, 1, TypeError),
        (D("1"), 5, "USD ", 1, TypeError),
        (D("1"), "Bs ", "USD ", 0, IndexError),
    ], ids=["none figure", "label not str", "symbol not str", "no company"])
    def test_bad_input_raises_the_hosts_error(self, method, local, exchange, value, symbol, moneda, rows_, error):
        log = Log()
        client = Obj(log, "client", cedula="V-1", **{local: value, exchange: D("1")})
        with pytest.raises(error) as e:
            method(client, None, company(log, *[emp(log, moneda=moneda)] * rows_), conf(log, symbol))
        assert "models_control.cliente_property." + method.__name__ in entries(e.value)
        if error is IndexError:
            assert ("get", "emp", "precio_otra_moneda") not in log


# ---- the guard, for all seven


ALL = [(kp._get_ncompras, 2), (kp._get_consumos_local, 2), (kp._get_consumos_mc, 2), (kp._get_consumos, 4),
       (kp._get_deuda, 2), (kp._get_deuda_mc, 2), (kp._get_por_cancelar, 4)]


class NeverDifferent:
    """A key that is not None yet compares as not different from it."""

    def __ne__(self, other):
        return 0


class Different:
    def __ne__(self, other):
        return "yes"


@pytest.mark.parametrize("method,nparams", ALL, ids=[m.__name__ for m, _ in ALL])
class TestGuard:
    @pytest.mark.parametrize("cedula", [None, NeverDifferent()], ids=["none", "ne false"])
    def test_no_cedula_gives_the_integer_zero_before_anything_else(self, method, nparams, cedula):
        log = Log()
        result = method(Obj(log, "client", cedula=cedula), *[Obj(log, "unused")] * (nparams - 1))
        assert result == 0 and type(result) is int
        assert log == [("get", "client", "cedula")]

    def test_the_comparison_result_is_tested_for_truth(self, method, nparams):
        # a true, non-bool result of != lets the method go on to its first query
        with pytest.raises(AttributeError):
            method(Obj(Log(), "client", cedula=Different()), *[Obj(Log(), "unused")] * (nparams - 1))


# ---- real rows


@pytest.fixture
def shop(db):
    from inventarios.models import Empresa

    return Empresa.objects.create(nombre="Shop", precio_otra_moneda=True, moneda_cambio="USD ", simbolo="Bs ")


@pytest.fixture
def clients(db, make_sale):
    """V-1 with one sale of each kind, V-2 with only credit notes and returns, V-3 with none."""
    from inventarios.models import Cliente

    def sale(cedula, documento, precio, mc):
        return make_sale([{"precio": precio, "cantidad": "1", "subtotal_mc": mc}], cedula=cedula, documento=documento)

    sale("V-1", "Factura", "20.00", "0.5500")
    sale("V-1", "Nota_Entrega", "5.00", "0.1400")
    sale("V-1", "Nota_Credito", "3.00", "0.0800")
    sale("V-1", "Devolucion", "2.00", "0.0500")
    sale("V-2", "Nota_Credito", "4.00", "0.1100")
    sale("V-2", "Devolucion", "1.50", "0.0400")
    sale(None, "Factura", "100.00", "2.7400")   # a sale without a client belongs to no one
    return {c: Cliente.objects.create(cedula=c, nombre=c) for c in ["V-1", "V-2", "V-3"]}


def fetched_again(clients):
    from inventarios.models import Cliente

    return {c: Cliente.objects.get(pk=client.pk) for c, client in clients.items()}


@pytest.mark.django_db
class TestOnRows:
    def test_count_leaves_out_credit_notes_and_returns(self, clients):
        with CaptureQueriesContext(connection) as queries:
            counts = {c: client.ncompras for c, client in clients.items()}
        assert counts == {"V-1": 2, "V-2": 0, "V-3": 0}
        assert all(type(n) is int for n in counts.values())
        # one query each, counted by the database
        assert len(queries.captured_queries) == 3
        assert all("COUNT(" in q["sql"].upper() for q in queries.captured_queries)

    def test_sums_count_every_document_kind(self, clients):
        sums = {c: (client.consumos_local, client.consumos_mc) for c, client in clients.items()}
        assert sums == {"V-1": (D("30.00"), D("0.82")), "V-2": (D("5.50"), D("0.15")), "V-3": (0, 0)}
        assert type(sums["V-3"][0]) is int and type(sums["V-3"][1]) is int

    def test_consumption_text(self, shop, clients):
        assert clients["V-1"].consumos == "Bs 30,00 (USD 0.82)"
        assert clients["V-3"].consumos == "Bs 0,00 (USD 0)"
        shop.precio_otra_moneda = False
        shop.save()
        # the clients keep their cached texts; fetched again they follow the company
        again = fetched_again(clients)
        assert again["V-1"].consumos == "30.00"
        assert again["V-3"].consumos == "0"

    def test_debt_from_each_sales_debt(self, shop, clients, monkeypatch):
        from inventarios.models import Venta

        # each sale's debt, served here from its number
        debts = {}
        for sale in Venta.objects.filter(cedula="V-1"):
            debts[sale.numero] = (D("-0.20"), D("-0.01"))
        for sale in Venta.objects.filter(cedula="V-2"):
            debts[sale.numero] = (D("-0.75"), D("-0.02"))
        monkeypatch.setattr(Venta, "deuda", property(lambda self: debts[self.numero][0]))
        monkeypatch.setattr(Venta, "deuda_mc", property(lambda self: debts[self.numero][1]))
        v1, v2, v3 = clients["V-1"], clients["V-2"], clients["V-3"]
        assert (v1.deuda, v1.deuda_mc) == (D("-0.80"), D("-0.04"))
        assert (v2.deuda, v2.deuda_mc) == (D("-1.50"), D("-0.04"))
        assert (v3.deuda, v3.deuda_mc) == (0, 0) and type(v3.deuda) is int
        assert v1.por_cancelar == "Bs -0,80 (USD -0.04)"
        assert v2.por_cancelar == "Bs -1,50 (USD -0.04)"
        assert v3.por_cancelar == "Bs 0,00 (USD 0)"
        shop.precio_otra_moneda = False
        shop.save()
        v1, v3 = fetched_again(clients)["V-1"], fetched_again(clients)["V-3"]
        assert v1.por_cancelar == "-0.80" and v3.por_cancelar == "0"

    def test_debts_that_cancel_out(self, clients, monkeypatch):
        from inventarios.models import Venta

        amounts = iter([D("2.50"), D("-1.00"), D("-1.50"), D("0.00")])
        owed = {s.numero: next(amounts) for s in Venta.objects.filter(cedula="V-1")}
        monkeypatch.setattr(Venta, "deuda", property(lambda self: owed[self.numero]))
        assert clients["V-1"].deuda == 0 and type(clients["V-1"].deuda) is int

    def test_empty_company_table(self, clients):
        for figure, name in [("consumos", "_get_consumos"), ("por_cancelar", "_get_por_cancelar")]:
            with pytest.raises(IndexError) as e:
                getattr(clients["V-1"], figure)
            assert "models_control.cliente_property." + name in entries(e.value)

    def test_client_without_cedula_runs_no_query(self, shop, django_assert_num_queries):
        from inventarios.models import Cliente

        client = Cliente.objects.create(cedula=None, nombre="Consumidor final")
        names = ["ncompras", "consumos_local", "consumos_mc", "consumos", "deuda", "deuda_mc", "por_cancelar"]
        with django_assert_num_queries(0):
            assert [getattr(client, n) for n in names] == [0] * 7


@pytest.mark.django_db
def test_sample_clients():
    from inventarios import sample

    clientes = sample.load()["clientes"]
    table = {
        nombre: [str(getattr(c, name)) for name in ["ncompras", "consumos_local", "consumos_mc", "consumos"]]
        for nombre, c in clientes.items()
    }
    assert table == {
        # V-0001, V-0002 and the credit note V-0004: counted twice, summed thrice
        "María Pérez": ["2", "876.00", "24.00", "Bs 876,00 (USD 24.00)"],
        "José Rodríguez": ["1", "429.60", "12.00", "Bs 429,60 (USD 12.00)"],
        "Panadería El Trigal": ["2", "2701.00", "74.00", "Bs 2,701,00 (USD 74.00)"],
        "Ana Gómez": ["0", "0", "0", "Bs 0,00 (USD 0)"],
        "Consumidor final": ["0", "0", "0", "0"],
    }
