"""The batch's gate: each of its clauses is a row of one table, a case where
the batch would give another value than each figure read alone if the
clause were missing. Every row compares prefetch_figures' values with each
figure read alone on fresh instances, in type and repr, on SQLite and
PostgreSQL.

Rows over the sample shop change a class of the example for the test
(monkeypatch); rows over tables of their own build small models in an
isolated app registry, each with the model that serves the figures.
"""

import copy
import functools
from decimal import Decimal as D

import pytest
from django.db import connection, models
from django.db.models import F, Q, Sum, Window
from django.db.models.functions import RowNumber
from django.db.models.lookups import Exact
from django.db.models.query_utils import DeferredAttribute
from django.test.utils import CaptureQueriesContext
from django.utils.functional import cached_property as django_cached_property

import models_control as mc
from inventarios import figures, sample
from inventarios.models import Cliente, DetalleVenta, Tipo_Pago, Venta
from models_control_django import batch, figure, prefetch_figures
from test_prefetch import outcome


# --- rows over the sample shop --------------------------------------------------------
#
# Each case gives fresh instances at every call (figures are cached on them)
# and the names to read.

def _getters(monkeypatch):
    """Getters of the host's own that use self: they run on the instance."""
    first = functools.cached_property(lambda self: self == Cliente.objects.order_by("id").first())
    caption = functools.cached_property(lambda self: f"Client {self}")
    owes = django_cached_property(lambda self: f"{self!r} owes {self.por_cancelar}")
    for name, getter in {"is_first": first, "caption": caption, "owes": owes}.items():
        getter.__set_name__(Cliente, name)
        monkeypatch.setattr(Cliente, name, getter, raising=False)
    return lambda: list(Cliente.objects.order_by("id")), ("is_first", "caption", "owes", "consumos")


def _other_function(monkeypatch):
    """A figure over a function that is not one of the module's methods."""
    described = figure(lambda request, model: f"{request!r}: {request.total_mc} of {model.objects.count()}",
                       Venta)
    described.__set_name__(Venta, "described")
    monkeypatch.setattr(Venta, "described", described, raising=False)
    return lambda: list(Venta.objects.order_by("id")), ("described", "resta_f")


def _client_copy(change):
    def case(monkeypatch):
        sale = Venta.objects.create(numero="N-1", cedula="5000")
        DetalleVenta.objects.create(venta=sale, producto="p", precio=D("10.00"), cantidad=D("1"))
        Cliente.objects.create(cedula="5000", nombre="Cinco mil")

        def make():
            copy = Cliente.objects.get(cedula="5000")
            change(copy)
            return [*Cliente.objects.order_by("id"), copy]

        return make, tuple(f.name for f in figures.CLIENT)

    return case


def _equal_in_python():
    def case(monkeypatch):
        # 1 == True in Python; to the cedula column they are "1" and "True".
        sale = Venta.objects.create(numero="N-1", cedula="1")
        DetalleVenta.objects.create(venta=sale, producto="p", precio=D("10.00"), cantidad=D("1"))
        Cliente.objects.create(cedula="1", nombre="Uno")

        def make():
            one, true = Cliente.objects.get(cedula="1"), Cliente.objects.get(cedula="1")
            one.cedula, true.cedula = 1, True
            return [*Cliente.objects.order_by("id"), one, true]

        return make, tuple(f.name for f in figures.CLIENT)

    return case


def _sale_copy(change):
    def case(monkeypatch):
        def make():
            copy = Venta.objects.order_by("id").first()
            change(copy)
            return [*Venta.objects.order_by("id"), copy]

        return make, tuple(f.name for f in figures.SALE)

    return case


class _Offset:
    """A data descriptor over a field: the raw value stays in the instance's
    dict, a read gives another."""

    def __init__(self, name):
        self.name = name

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        raw = obj.__dict__[self.name]
        return None if raw is None else raw - 1

    def __set__(self, obj, value):
        obj.__dict__[self.name] = value


def _data_descriptor(monkeypatch):
    # V-0006 annuls V-0005's delivery note 501: read as 500, nothing does.
    monkeypatch.setattr(Venta, "nota_entrega", _Offset("nota_entrega"))
    return lambda: list(Venta.objects.order_by("id")), ("anulada", "resta_f")


def _set(name, value):
    return lambda obj: setattr(obj, name, value(obj) if callable(value) else value)


def _property_over_a_field(monkeypatch):
    """A property of the model over a field: a read gets the property's value,
    not the one the instance keeps in its dict."""
    monkeypatch.setattr(Venta, "desc", property(lambda self: self.__dict__["desc"] + 1,
                                                lambda self, value: self.__dict__.__setitem__("desc", value)))
    return lambda: list(Venta.objects.order_by("id")), ("total_cd_sin_ret", "resta", "resta_f")


def _shared_values(monkeypatch):
    """A sale whose invoice number is its own id and another's id: a key read
    on the row is held by more than one of its fields, and by other rows."""
    first, second = Venta.objects.order_by("id")[:2]
    Venta.objects.filter(pk=first.pk).update(factura=first.pk, nota_entrega=second.pk)
    Venta.objects.filter(pk=second.pk).update(factura_anulada=first.pk)
    return lambda: list(Venta.objects.order_by("id")), tuple(f.name for f in figures.SALE)



def _host_total(read):
    """Venta.total_sd as a host property that runs the module's own statement
    and reads its cursor beyond execute() and fetchone(): the batch must not
    answer it (_get_total_desc reads total_sd)."""
    def case(monkeypatch):
        def total_sd(self):
            with connection.cursor() as cursor:
                cursor.execute("SELECT SUM(precio*cantidad) FROM inventarios_detalleventa where venta_id = %s",
                               [self.id])
                return read(cursor)

        monkeypatch.setattr(Venta, "total_sd", property(total_sd))
        return lambda: list(Venta.objects.order_by("id")), ("total_cd_sin_ret",)

    return case


def _fetchmany(cursor):
    rows = cursor.fetchmany(1)
    return rows[0][0] or 0 if rows else D(-1)


def _rowcount(cursor):
    # rowcount: 1 on PostgreSQL, -1 on SQLite for a SELECT
    return (cursor.fetchone()[0] or 0) + max(cursor.rowcount, 0)


def _dictfetchall(cursor):
    columns = [c[0] for c in cursor.description]
    rows = [dict(zip(columns, row)) for row in cursor.fetchall()]
    return next(iter(rows[0].values())) or 0 if rows else D(-1)


def _iterated(cursor):
    for (total,) in cursor:
        return total or 0
    return D(-1)


def _getattribute(monkeypatch):
    """A model's own __getattribute__, which a read of the instance's dict
    would bypass: the discount read through it is one more."""
    def read(self, name):
        value = object.__getattribute__(self, name)
        return value + 1 if name == "desc" and isinstance(value, D) else value

    monkeypatch.setattr(Venta, "__getattribute__", read, raising=False)
    return lambda: list(Venta.objects.order_by("id")), ("total_cd_sin_ret", "resta_f")


# --- rows over tables of their own ----------------------------------------------------

AMOUNTS = ("total_cd", "total_mc", "deuda", "deuda_mc")
CLIENT_SUMS = ("ncompras", "consumos_local", "consumos_mc", "deuda", "deuda_mc")
Q2 = D("0.01")


def _model(name, *bases, meta=None, **attrs):
    return type(name, (*bases, models.Model), {
        "__module__": __name__, "Meta": type("Meta", (), {"app_label": "shop_checks", **(meta or {})}), **attrs})


def _sales(name, collation=None, amount=lambda: models.DecimalField(max_digits=14, decimal_places=2), **attrs):
    return _model(name, cedula=models.CharField(max_length=20, null=True, db_collation=collation),
                  documento=models.CharField(max_length=20, default="Factura"),
                  **{f: amount() for f in AMOUNTS}, **attrs)


def _clients(name, sales, **attrs):
    cp = mc.cliente_property
    return _model(name, cp, cedula=models.CharField(max_length=20, null=True),
                  **{n: figure(getattr(cp, "_get_" + n), sales) for n in CLIENT_SUMS}, **attrs)


class NormalisedCedulas(models.QuerySet):
    """filter(cedula=...) compares upper case, as the shop stores them."""

    def filter(self, *args, **kwargs):
        if isinstance(kwargs.get("cedula"), str):
            kwargs["cedula"] = kwargs["cedula"].upper()
        return super().filter(*args, **kwargs)


class CountsValid(models.QuerySet):
    """count() leaves out the voided documents."""

    def count(self):
        return super(CountsValid, self.exclude(documento="Anulada")).count()


class SumsValid(models.QuerySet):
    """aggregate() leaves out the voided payments."""

    def aggregate(self, *args, **kwargs):
        return super(SumsValid, self.exclude(anulado=True)).aggregate(*args, **kwargs)


class UpperCedulas(models.QuerySet):
    """Its iteration gives the rows with their cedulas in upper case, as the
    sales store them (the counter typed some in lower case)."""

    def __iter__(self):
        for row in super().__iter__():
            if row.cedula is not None:
                row.cedula = row.cedula.upper()
            yield row


class BranchSaleId(models.IntegerField):
    """A sale's id as the branch's payments keep it: offset by the branch's
    base in the column, the id itself in Python."""

    BASE = 1_000_000

    def get_db_prep_value(self, value, connection, prepared=False):
        value = super().get_db_prep_value(value, connection, prepared)
        return value if value is None else value + self.BASE

    def from_db_value(self, value, expression, connection):
        return value if value is None else value - self.BASE


class Cents(DeferredAttribute):
    """A field's descriptor that keeps what it is given rounded to cents."""

    def __set__(self, instance, value):
        instance.__dict__[self.field.attname] = value if value is None else D(value).quantize(Q2)


class CentsField(models.DecimalField):
    descriptor_class = Cents


def _rounding_setattr(self, name, value):
    if name == "subtotal_mc" and value is not None:
        value = D(value).quantize(Q2)
    models.Model.__setattr__(self, name, value)


def _lines(name, field=models.DecimalField, **attrs):
    return _model(name, venta_id=models.IntegerField(),
                  subtotal_mc=field(max_digits=16, decimal_places=4), **attrs)


def _totals(name, lines):
    vp = mc.venta_property
    return _model(name, vp, total_mc=figure(vp._get_total_mc, Tipo_Pago, lines))


class venta_property:
    """A rendition of the module's _get_total (batched as that method is)
    over a float column of a table of the test's, asking the batch for its
    sum first as the module's raw SQL does."""

    def _get_total(request):
        statement = "SELECT SUM(monto) FROM shop_checks_floatpayment where venta_id = %s"
        row = batch.raw(connection, statement, [request.id])
        if row is None:
            with connection.cursor() as cursor:
                cursor.execute(statement, [request.id])
                row = cursor.fetchone()
        return row[0]

    def _get_pagado(request, DetallePago):
        # The module's sum of payments, left unrounded.
        return DetallePago.objects.filter(venta_id=request.id).aggregate(suma_p=Sum("monto"))["suma_p"]


class compra_property:
    """A rendition of the module's _get_pagado of purchases whose payments are
    entered again when corrected: of a purchase's payments under one bank
    reference, only the last one counts."""

    def _get_pagado(request, DetallePagoCompra):
        last = Exact(Window(RowNumber(), partition_by=F("referencia"), order_by=F("id").desc()), 1)
        if getattr(DetallePagoCompra, "in_q", False):
            last = Q(last)  # the same condition inside Django's own Q
        paid = DetallePagoCompra.objects.filter(last, compra_id=request.id).aggregate(suma_p=Sum("monto"))
        return paid["suma_p"]


@pytest.fixture
def tables(transactional_db):
    from django.test.utils import isolate_apps

    if connection.vendor == "postgresql":
        with connection.cursor() as cursor:
            cursor.execute("CREATE COLLATION IF NOT EXISTS mc_nocase "
                           "(provider = icu, locale = 'und-u-ks-level2', deterministic = false)")
    nocase = "NOCASE" if connection.vendor == "sqlite" else "mc_nocase"
    with isolate_apps("shop_checks"):
        made = {"loose sales": _sales("LooseSale", nocase), "float sales": _sales("FloatSale", amount=models.FloatField),
                "legacy table": _sales("LegacyTable", nocase),
                "normalised sales": _sales("NormalisedSale", objects=NormalisedCedulas.as_manager()),
                "counted sales": _sales("CountedSale", objects=CountsValid.as_manager()),
                "float payments": _model("FloatPayment", venta_id=models.IntegerField(), monto=models.FloatField()),
                "valid payments": _model("ValidPayment", venta_id=models.IntegerField(), anulado=models.BooleanField(),
                                         monto=models.DecimalField(max_digits=14, decimal_places=2),
                                         objects=SumsValid.as_manager()),
                "cent lines": _lines("CentLine", CentsField), "set lines": _lines("SetLine", __setattr__=_rounding_setattr),
                "typed sales": _sales("TypedSale"),
                "referenced payments": _model("ReferencedPayment", compra_id=models.IntegerField(),
                                              referencia=models.CharField(max_length=20),
                                              monto=models.DecimalField(max_digits=14, decimal_places=2)),
                "branch payments": _model("BranchPayment", venta_id=BranchSaleId(),
                                          monto=models.DecimalField(max_digits=14, decimal_places=2))}
        # The legacy table read by a model without the column's collation: an
        # unmanaged model over a table made elsewhere (RunSQL, another app).
        made["legacy sales"] = _sales("LegacySale", meta={"managed": False,
                                                           "db_table": made["legacy table"]._meta.db_table})
        for kind in ("loose", "float", "legacy", "normalised", "counted"):
            made[f"{kind} clients"] = _clients(kind.title() + "Client", made[f"{kind} sales"])
        made["typed clients"] = _clients("TypedClient", made["typed sales"], objects=UpperCedulas.as_manager())
        vp = mc.venta_property
        made["float paid"] = _model("FloatPaid", pagado=figure(venta_property._get_pagado, made["float payments"]))
        made["float summed"] = _model("FloatSummed", total=figure(venta_property._get_total))
        made["valid paid"] = _model("ValidPaid", vp, pagado=figure(vp._get_pagado, made["valid payments"]))
        made["referenced paid"] = _model("ReferencedPaid",
                                         pagado=figure(compra_property._get_pagado, made["referenced payments"]))
        made["q referenced payments"] = _model("QReferencedPayment", compra_id=models.IntegerField(),
                                               referencia=models.CharField(max_length=20),
                                               monto=models.DecimalField(max_digits=14, decimal_places=2), in_q=True)
        made["q referenced paid"] = _model("QReferencedPaid",
                                           pagado=figure(compra_property._get_pagado, made["q referenced payments"]))
        made["branch paid"] = _model("BranchPaid", vp, pagado=figure(vp._get_pagado, made["branch payments"]))
        made["cent totals"] = _totals("CentTotal", made["cent lines"])
        made["set totals"] = _totals("SetTotal", made["set lines"])
        created = [m for m in made.values() if m._meta.managed]
        with connection.schema_editor() as editor:
            for model in created:
                editor.create_model(model)
        try:
            yield made
        finally:
            if connection.vendor == "postgresql":
                with connection.cursor() as cursor:
                    cursor.execute("RESET enable_hashagg")
            with connection.schema_editor() as editor:
                for model in created:
                    editor.delete_model(model)


def _clients_of(kind, rows):
    """Sales (cedula, amount, documento) and a client for each cedula given."""
    def case(t):
        sales, clients = t[f"{kind} sales"], t[f"{kind} clients"]
        for cedula, amount, documento in rows:
            sales.objects.create(cedula=cedula, documento=documento, **{f: D(amount) for f in AMOUNTS})
        for cedula in dict.fromkeys(c for c, _, _ in rows):
            clients.objects.create(cedula=cedula)
        return clients, CLIENT_SUMS

    return case


# The database matches "v-1" and "V-1" to both clients' sales; == does not.
LOOSE = [("v-1", "10.00", "Factura"), ("V-1", "5.00", "Factura"), ("E-2", "1.00", "Factura")]


def _normalised(t):
    # Stored upper case; a client's cedula typed in lower case finds them alone.
    t["normalised sales"].objects.create(cedula="V-1", **{f: D("10.00") for f in AMOUNTS})
    t["normalised clients"].objects.create(cedula="v-1")
    return t["normalised clients"], CLIENT_SUMS


def _float_order(t):
    # 0.1 + 0.2 + 0.3 != 0.2 + 0.3 + 0.1; on PostgreSQL the updated row moves
    # to the end of the table, so a client's own query meets it last.
    sales, clients = t["float sales"], t["float clients"]
    clients.objects.create(cedula="V-1")
    rows = [sales.objects.create(cedula="V-1", **{f: x for f in AMOUNTS}) for x in (0.1, 0.2, 0.3)]
    sales.objects.filter(pk=rows[0].pk).update(total_cd=0.1, deuda=0.1)
    return clients, CLIENT_SUMS


def _float_payments(paid, names):
    def case(t):
        # The same amounts summed by the database, for two sales, their rows
        # interleaved; on PostgreSQL grouped by sorting (not hashing), whose
        # sort need not keep a key's rows in the order its own scan meets them.
        payments = t["float payments"]
        sales = [t[paid].objects.create() for _ in range(2)]
        payments.objects.bulk_create(payments(venta_id=sale.id, monto=0.1 * (i % 7) + 1e-9 * i)
                                     for i in range(60) for sale in sales)
        if connection.vendor == "postgresql":
            with connection.cursor() as cursor:
                cursor.execute("SET enable_hashagg = off")
        return t[paid], names

    return case


def _valid_payments(t):
    for voided in (False, True):
        sale = t["valid paid"].objects.create()
        t["valid payments"].objects.create(venta_id=sale.id, monto=D("4.00"), anulado=False)
        t["valid payments"].objects.create(venta_id=sale.id, monto=D("6.00"), anulado=voided)
    return t["valid paid"], ("pagado",)


def _branch_payments(t):
    # Kept as 1000001 and 1000002: the ids bound as they are match no row.
    for amount in ("10.00", "2.50"):
        sale = t["branch paid"].objects.create()
        t["branch payments"].objects.create(venta_id=sale.id, monto=D(amount))
    return t["branch paid"], ("pagado",)


def _referenced_payments(prefix=""):
    def case(t):
        # Both purchases paid under reference T-1, the first corrected once: a
        # window over every purchase's payments keeps only the second's.
        payments = t[prefix + "referenced payments"]
        for amounts in (("4.00", "5.00"), ("7.00",)):
            purchase = t[prefix + "referenced paid"].objects.create()
            for amount in amounts:
                payments.objects.create(compra_id=purchase.id, referencia="T-1", monto=D(amount))
        return t[prefix + "referenced paid"], ("pagado",)

    return case


def _typed_clients(t):
    # Given as a query set: its rows as its own iteration gives them ("V-1").
    for cedula in ("V-1", "E-2"):
        t["typed sales"].objects.create(cedula=cedula, **{f: D("10.00") for f in AMOUNTS})
    for cedula in ("v-1", "E-2"):
        t["typed clients"].objects.create(cedula=cedula)
    return t["typed clients"].objects.order_by("id"), CLIENT_SUMS


def _rounded_lines(kind):
    def case(t):
        # Stored with four places, kept as cents by the model: 1.00 + 2.00.
        Tipo_Pago.objects.create(nombre="USD", moneda_cambio=True, decimales=4)
        sale = t[f"{kind} totals"].objects.create()
        lines = t[f"{kind} lines"]
        for amount in ("1.0049", "2.0049"):
            line = lines.objects.create(venta_id=sale.id, subtotal_mc=D(0))
            lines.objects.filter(pk=line.pk).update(subtotal_mc=D(amount))  # as stored, not as set
        t[f"{kind} totals"].objects.create()
        return t[f"{kind} totals"], ("total_mc",)

    return case


# --- the table ------------------------------------------------------------------------
#
# clause: (where, case). "shop": case(monkeypatch) over the sample shop;
# "tables": case(tables) over the tables above, giving the model whose rows
# are read (as a list) or a query set of them (given unloaded, as a page's).

GATE = {
    # keys of one Python type, the column's: the database matches both, == does not
    "key type: a cedula as an int": ("shop", _client_copy(_set("cedula", 5000))),
    "key type: an id as a str": ("shop", _sale_copy(_set("id", lambda v: str(v.id)))),
    "key type: cedulas 1 and True": ("shop", _equal_in_python()),
    # keys the database refuses (PostgreSQL: NUL in text; SQLite: past 64 bits)
    "refused key: NUL in a cedula": ("shop", _client_copy(_set("cedula", "50\x0000"))),
    "refused key: an id of 2**63": ("shop", _sale_copy(_set("id", 2**63))),
    "refused key: an id of -2**63 - 1": ("shop", _sale_copy(_set("id", -2**63 - 1))),
    # keys past the column's own range: no row matches them, as alone
    "key range: an invoice number past 32 bits": ("shop", _sale_copy(_set("factura", 2**31 + 7))),
    "key range: an id past 32 bits": ("shop", _sale_copy(_set("id", 2**40 + 1))),
    # keys bound as the field binds them
    "bound keys: a field's own get_db_prep_value": ("tables", _branch_payments),
    # string keys on the column's collation, as the field says and as the catalog says
    "collation: a field's db_collation": ("tables", _clients_of("loose", LOOSE)),
    "collation: the column's own (a legacy table)": ("tables", _clients_of("legacy", LOOSE)),
    # sums in the batch's order only where no order changes them
    "exact sums: float rows in no fixed order": ("tables", _float_order),
    "float fields: a database sum over a float field": ("tables", _float_payments("float paid", ("pagado",))),
    "float columns: a raw sum over a float column": ("tables", _float_payments("float summed", ("total",))),
    # filter args of Django's own Q only: an expression may mean another thing over every key's rows
    "filter args: a window over the key's own rows": ("tables", _referenced_payments()),
    "filter args: a window inside a Q": ("tables", _referenced_payments("q ")),
    # the model's queries of Django's own
    "query sets: a filter() of its own": ("tables", _normalised),
    "query sets: a count() of its own": ("tables", _clients_of("counted", [
        ("V-1", "1.00", "Factura"), ("V-1", "2.00", "Anulada"), ("V-1", "3.00", "Factura")])),
    "query sets: an aggregate() of its own": ("tables", _valid_payments),
    "query sets: an iteration of its own, given to the batch": ("tables", _typed_clients),
    # rows as Model.from_db builds them
    "rows: a field descriptor with __set__": ("tables", _rounded_lines("cent")),
    "rows: a model's __setattr__": ("tables", _rounded_lines("set")),
    # the row view: what a read of the instance gives
    "row view: a model's __getattribute__": ("shop", _getattribute),
    "row view: a data descriptor over a field": ("shop", _data_descriptor),
    "row view: a property over a field": ("shop", _property_over_a_field),
    "row view: getters using self": ("shop", _getters),
    "row view: a figure of another function": ("shop", _other_function),
    "row view: a key in several fields": ("shop", _shared_values),
    # the module's own statements only, read as the module reads them
    "raw SQL: a host property's fetchmany()": ("shop", _host_total(_fetchmany)),
    "raw SQL: a host property's rowcount": ("shop", _host_total(_rowcount)),
    "raw SQL: a host property's description": ("shop", _host_total(_dictfetchall)),
    "raw SQL: a host property iterating its cursor": ("shop", _host_total(_iterated)),
}
REFUSED = [name for name in GATE if name.startswith("refused key")]
SHOP = [name for name, (where, _) in GATE.items() if where == "shop"]
TABLES = [name for name, (where, _) in GATE.items() if where == "tables"]


def _shop_case(monkeypatch, clause):
    sample.load()
    return GATE[clause][1](monkeypatch)


def _same_batched_as_alone(make, names):
    alone = [[outcome(o, n) for n in names] for o in make()]
    objs = make()
    prefetch_figures(objs, *names)
    # computed by the batch (a figure that raised there would be left to its read)
    assert all(n in vars(o) for o, values in zip(objs, alone) for n, v in zip(names, values) if v[0] != "raises")
    assert [[outcome(o, n) for n in names] for o in objs] == alone
    assert alone[0][0][0] != "raises"


@pytest.mark.parametrize("clause", SHOP)
def test_the_batch_gives_what_each_figure_gives_alone_on_the_shop(db, monkeypatch, clause):
    _same_batched_as_alone(*_shop_case(monkeypatch, clause))


@pytest.mark.parametrize("clause", TABLES)
def test_the_batch_gives_what_each_figure_gives_alone_on_tables_of_its_own(tables, clause):
    rows, names = GATE[clause][1](tables)
    if isinstance(rows, models.QuerySet):
        _same_batched_as_alone(rows.all, names)
    else:
        _same_batched_as_alone(lambda: list(rows.objects.order_by("id")), names)


@pytest.mark.parametrize("clause", REFUSED)
def test_a_refused_key_fails_its_instance_alone_and_costs_only_its_own_queries(db, monkeypatch, clause):
    make, names = _shop_case(monkeypatch, clause)

    def batched(objs, good):
        with CaptureQueriesContext(connection) as queries:
            prefetch_figures(objs, *names)
        with CaptureQueriesContext(connection) as later:
            found = [[outcome(o, n) for n in names] for o in objs[:good]]
        assert len(later) == 0  # the others' figures are all there
        return found, len(queries)

    odd = make()[-1]
    with CaptureQueriesContext(connection) as queries:
        odd_alone = [outcome(odd, n) for n in names]
    n = len(make()) - 1
    others, without = batched(make()[:-1], n)
    found, with_odd = batched(make(), n)
    assert found == others
    # the odd one's queries, at most: its key asks alone, the rest is shared
    assert without <= with_odd <= without + len(queries)
    objs = make()
    prefetch_figures(objs, *names)
    assert [outcome(objs[-1], n) for n in names] == odd_alone


@pytest.mark.parametrize("a,b", [
    (Q(documento=1), Q(documento=True)),
    (Q(documento=1), Q(documento=1.0)),
    (Q(documento__in=[1, 2]), Q(documento__in=[True, 2])),
    (Q(documento=1) | Q(cedula="1"), Q(documento=True) | Q(cedula="1")),
], ids=["1 and True", "1 and 1.0", "in a list", "in a tree"])
def test_filters_with_values_equal_in_python_are_kept_apart(a, b):
    # One batch keeps a table per filter: Q(documento=1) and Q(documento=True)
    # are equal Q objects, but "1" and "True" to a text column.
    from models_control_django.batch.tables import _frozen

    assert a == b and _frozen((a,), {}) != _frozen((b,), {})
    assert _frozen((a,), {}) == _frozen((copy.deepcopy(a),), {})  # an equal tree shares its table
