"""The companion's table of what each method reads, held against what the module
really reads: every method runs on recording hosts over every combination of
the switches that choose its branches, and the union of its reads must be
exactly the table's entry, so that neither can drift from the other."""

import inspect
import itertools
import re
from collections import defaultdict
from decimal import Decimal as D

import pytest

import models_control as mc
from hosts import module_global
from models_control_django.contract import CONTRACTS, MIXINS, MODEL_PARAMETERS, contract_of


class Journal:
    def __init__(self):
        self.instance = set()
        self.classes = defaultdict(set)  # class attributes read on an argument
        self.keywords = defaultdict(set)
        self.sums = defaultdict(set)
        self.rows = defaultdict(set)
        self.conf = set()
        self.conf_calls = set()
        self.sql = defaultdict(set)


class Record:
    """An object whose attribute reads go to a set; values from a dict."""

    def __init__(self, reads, values):
        object.__setattr__(self, "_reads", reads)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name):
        self._reads.add(name)
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name) from None


class RecordingQ:
    def __init__(self, **keywords):
        self.keywords = keywords

    def __invert__(self):
        return self


class SumOf:
    def __init__(self, name):
        self.name = name


class QuerySet:
    def __init__(self, journal, param, rows, sums):
        self.journal, self.param, self.rows_, self.sums_ = journal, param, rows, sums

    def __bool__(self):
        return bool(self.rows_)

    def __getitem__(self, i):
        return self.rows_[i]

    def __iter__(self):
        return iter(self.rows_)

    def count(self):
        return len(self.rows_)

    def aggregate(self, **kwargs):
        for value in kwargs.values():
            self.journal.sums[self.param].add(value.name)
        return {k: self.sums_ for k in kwargs}


class Manager:
    def __init__(self, journal, param, rows, sums):
        self.journal, self.param, self.rows_, self.sums_ = journal, param, rows, sums

    def filter(self, *args, **kwargs):
        names = set(kwargs)
        for q in args:
            names |= set(q.keywords)
        self.journal.keywords[self.param] |= names
        return QuerySet(self.journal, self.param, self.rows_, self.sums_)

    def all(self):
        return QuerySet(self.journal, self.param, self.rows_, self.sums_)


class Cursor:
    def __init__(self, journal, value):
        self.journal, self.value = journal, value

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def execute(self, statement, *params):
        words = re.findall(r"[A-Za-z_]\w*", statement.replace("%s", ""))
        table = words[[w.lower() for w in words].index("from") + 1]
        self.journal.sql[table] |= {w for w in words if w.lower() not in {"select", "sum", "from", "where", "and"}} - {table}

    def fetchone(self):
        return (self.value,)


class Connection:
    def __init__(self, journal, value):
        self.journal, self.value = journal, value

    def cursor(self):
        return Cursor(self.journal, self.value)


# The switches that choose the branches of the 32 methods.
SWITCHES = ["adjusted", "shown", "paid", "rate_moved", "documents", "found", "summed"]


def hosts(journal, adjusted, shown, paid, rate_moved, documents, found, summed):
    sale_row = dict(st_cd_fact=112.0, subtotal_base_imp=D("100.00"), st_cd_fact_mc=D("11.20"),
                    subtotal_base_imp_mc=D("10.00"), total_cd=D("110.00"), total_mc=D("30.00"),
                    deuda=D("40.00"), deuda_mc=D("8.00"), decimales=2, subtotal_mc=D("1.2345"),
                    pagado_mc=D("3.00"))

    def model(param):
        rows = [Record(journal.rows[param], sale_row)] if found else []
        if param == "Empresa":
            rows = [Record(journal.rows[param], dict(
                ajustar_deuda=adjusted, valor_cambiario=D("4.5"), monto_equivalente_venta=shown,
                monto_equivalente_compra=shown, moneda_cambio="USD ", precio_otra_moneda=shown))]
        return Record(journal.classes[param], dict(
            objects=Manager(journal, param, rows, D("20.00") if summed else None), DoesNotExist=LookupError))

    class Conf:
        def __getattr__(self, name):
            journal.conf.add(name)
            value = dict(simbol="Bs ", decimales_mc=2, valor_cobro_mc=D("4.5"),
                         valor_cambio_mc=D("5") if rate_moved else D("4.5")).get(name)

            def call(*args, **kwargs):
                journal.conf_calls.add((name, args, tuple(kwargs)))
                return value

            return call

    instance = Record(journal.instance, dict(
        id=7, cedula="V-1", factura=15 if documents else None, nota_entrega=16 if documents else None,
        total_sd=D("112.00"), desc=D("2.00"), total_sd_nota=D("10.00"), desc_nota=D("1.00"),
        total_cd_sin_ret=D("110.00"), iva=D("16.00"), no_gravadas=D("5.00"), total_cd=D("110.00"),
        total_mc=D("30.00"), pagado_mc=D("10.00") if paid else D("0"), pagado=D("20.00"),
        tasa=D("5") if rate_moved else D("4.5"), ajustar_deuda=adjusted, tasa_deuda=D("4.5"),
        consumos_local=D("50.00"), consumos_mc=D("10.00"), deuda=D("-0.5") if paid else D("40.00"),
        deuda_mc=D("8.00")))
    arguments = {p: (Conf() if p == "Conf" else model(p)) for p in MODEL_PARAMETERS | {"Conf"}}
    connection = Connection(journal, D("12.50") if summed else None)
    return instance, arguments, connection


def observed(contract):
    journal = Journal()
    parameters = list(inspect.signature(contract.method).parameters)[1:]
    for values in itertools.product([False, True], repeat=len(SWITCHES)):
        instance, arguments, connection = hosts(journal, *values)
        with module_global("connection", connection), module_global("Q", RecordingQ), \
                module_global("Sum", SumOf):
            try:
                contract.method(instance, *[arguments[p] for p in parameters])
            except (ArithmeticError, IndexError, TypeError, LookupError):
                pass  # a branch that fails on these values; the reads before it count
    return journal


def test_the_table_has_every_method_of_the_module_with_its_parameters():
    methods = {f"{m}.{name}": f for m in MIXINS for name, f in vars(getattr(mc, m)).items() if callable(f)}
    assert set(CONTRACTS) == set(methods)
    for name, contract in CONTRACTS.items():
        assert contract_of(methods[name]) is contract
        assert contract.parameters == tuple(inspect.signature(methods[name]).parameters)[1:], name
    # a same-named method of another mixin is not taken for it
    assert contract_of(mc.compra_property._get_total_mc).mixin == "compra_property"
    assert contract_of(lambda self: 0) is None


@pytest.mark.parametrize("name", sorted(CONTRACTS))
def test_the_table_holds_exactly_what_the_method_reads(name):
    contract = CONTRACTS[name]
    seen = observed(contract)
    assert seen.instance == set(contract.instance)
    assert seen.conf == set(contract.conf)
    assert {args for _, args, _ in seen.conf_calls} <= {("",)} and not any(k for *_, k in seen.conf_calls)
    assert dict(seen.sql) == {t: set(c) for t, c in contract.sql.items()}
    for param in contract.parameters:
        if param == "Conf":
            continue
        use = contract.models[param]
        assert (seen.keywords[param], seen.sums[param], seen.rows[param]) == \
            (set(use.keywords), set(use.sums), set(use.rows)), param
        # of the class itself only its manager, and the exception the one catch needs
        assert seen.classes[param] <= {"objects", "DoesNotExist"}, param


def test_the_reference_names_everything_the_table_holds():
    from pathlib import Path

    text = (Path(__file__).resolve().parent.parent / "docs" / "reference.md").read_text()
    section = text.split("\n## The host contract\n", 1)[1].split("\n## ", 1)[0]
    names = set()
    for contract in CONTRACTS.values():
        names |= set(contract.instance) | set(contract.conf) | set(contract.sql)
        names |= {c for columns in contract.sql.values() for c in columns}
        names |= {n for use in contract.models.values() for n in use.keywords + use.sums + use.rows}
        names.add(contract.name)
    assert sorted(n for n in names if f"`{n}`" not in section and f".{n}`" not in section) == []
