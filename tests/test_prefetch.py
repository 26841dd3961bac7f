"""prefetch_figures gives every figure of every instance exactly what reading
it on its own gives, in type and repr, on the sample shop and on generated
shops; a figure that raises on its own raises the same after a batch; and a
batch answers nothing outside its own context.

Each side gets instances fetched anew, since figures are cached on them."""

import contextvars
import functools
import pickle
import threading
import types
from decimal import Decimal as D

import pytest
from django.core.paginator import Paginator
from django.db import DEFAULT_DB_ALIAS, OperationalError, connection, connections, models, transaction
from django.test.utils import CaptureQueriesContext
from django.utils.functional import cached_property as django_cached_property
from django.views.generic import ListView
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import languages
import models_control as mc
import shops
from inventarios import figures, sample
from inventarios.conf import Conf
from inventarios.models import (
    Cliente,
    Compra,
    DetalleCompra,
    DetallePago,
    DetallePagoCompra,
    DetalleVenta,
    Empresa,
    Tipo_Pago,
    Venta,
)
from models_control_django import aprefetch_figures, declared_figures, figure, prefetch_figures, with_figures
from models_control_django import batch as batch_package
from models_control_django.figures import current_batch
from models_control_django.batch.gate import Gate
from models_control_django.batch.tables import loaded
from models_control_django.views import FiguresListMixin
from test_pages import COMPANY

SHOWN = {Venta: figures.SALE, Compra: figures.PURCHASE, Cliente: figures.CLIENT}


def outcome(obj, name):
    try:
        value = getattr(obj, name)
    except Exception as e:
        return ("raises", type(e).__name__, str(e))
    return (type(value).__name__, repr(value))


def outcomes(objs_by_model):
    return {(model.__name__, obj.pk, f.name): outcome(obj, f.name)
            for model, objs in objs_by_model.items() for obj in objs for f in SHOWN[model]}


def fresh():
    return {model: list(model.objects.order_by("id")) for model in SHOWN}


def compare():
    """Per-instance and batched outcomes of every shown figure; asserts that
    reading the batched figures runs no query unless one of them raises."""
    alone = outcomes(fresh())
    batched = fresh()
    for objs in batched.values():
        prefetch_figures(objs)
    with CaptureQueriesContext(connection) as queries:
        after = outcomes(batched)
    if not any(o[0] == "raises" for o in after.values()):
        assert len(queries) == 0, [q["sql"] for q in queries.captured_queries[:3]]
    return alone, after


def assert_same(alone, after):
    diff = {k: (alone[k], after.get(k)) for k in alone if alone[k] != after.get(k)}
    assert not diff, dict(list(diff.items())[:5])


@pytest.mark.parametrize("company", COMPANY.values(), ids=COMPANY.keys())
def test_sample_shop_batched_is_per_instance(db, company):
    sample.load()
    Empresa.objects.update(**company)
    alone, after = compare()
    assert len(alone) == 8 * len(figures.SALE) + 5 * len(figures.PURCHASE) + 5 * len(figures.CLIENT)
    assert_same(alone, after)


@pytest.mark.parametrize("company", [{"ajustar_deuda": True}, {"ajustar_deuda": False}], ids=["adjusted", "plain"])
def test_generated_shop_batched_is_per_instance(db, company):
    shops.load(40, seed=3)
    Empresa.objects.update(**company)
    assert_same(*compare())


# --- generated shops ---------------------------------------------------------------

money = st.sampled_from(["0.00", "0.01", "1.00", "10.005", "12.34", "36.50", "99.99", "250.00", "-5.00"])
rates = st.sampled_from(["0", "1.0000", "35.8000", "36.5000"])
line = st.fixed_dictionaries({
    "precio": money, "cantidad": st.sampled_from(["0", "1", "2.5", "3"]),
    "cantidad_nota": st.sampled_from(["0", "1"]), "descuento": st.sampled_from(["0.00", "1.50"]),
    "exento_iva": st.booleans(), "subtotal_mc": st.sampled_from(["0.0000", "1.2345", "10.0050", "0.3333"]),
})
payment = st.fixed_dictionaries({
    "tipo": st.integers(0, 1), "monto": money, "monto_moneda_cambio": money,
    "pagovariante_mc": st.one_of(st.none(), st.sampled_from(["0.00", "0.50"])),
})
sale = st.fixed_dictionaries({
    "cedula": st.sampled_from([None, "V-1", "V-2", "V-3", "E-9"]),
    "documento": st.sampled_from(["Factura", "Nota_Entrega", "Nota_Credito", "Devolucion"]),
    "factura": st.one_of(st.none(), st.integers(1, 4)),
    "nota_entrega": st.one_of(st.none(), st.integers(3, 6)),
    "factura_anulada": st.one_of(st.none(), st.integers(1, 6)),
    "desc": st.sampled_from(["0.00", "2.50", "12.345"]),
    "iva": st.sampled_from(["0.00", "12.00", "16.00"]),
    "tasa": rates,
    "st_cd_fact": st.sampled_from([0.0, 112.0, 2.675]),
    "subtotal_base_imp": money, "st_cd_fact_mc": money, "subtotal_base_imp_mc": money,
    "lineas": st.lists(line, max_size=3), "pagos": st.lists(payment, max_size=3),
})
purchase = st.fixed_dictionaries({
    "ajustar_deuda": st.booleans(), "tasa_deuda": rates, "total_cd": money,
    "items": st.lists(st.tuples(money, st.sampled_from(["1", "2.5"])), max_size=2),
    "pagos": st.lists(st.tuples(money, money), max_size=2),
})
shop = st.fixed_dictionaries({
    "empresa": st.one_of(st.none(), st.fixed_dictionaries({
        "ajustar_deuda": st.booleans(), "valor_cambiario": rates,
        "monto_equivalente_venta": st.booleans(), "monto_equivalente_compra": st.booleans(),
        "precio_otra_moneda": st.booleans(), "decimales_mc": st.integers(0, 3),
        "valor_cobro_mc": rates, "valor_cambio_mc": rates,
    })),
    "tipos": st.lists(st.tuples(st.booleans(), st.integers(0, 3)), min_size=1, max_size=2),
    "clientes": st.lists(st.sampled_from([None, "V-1", "V-2", "V-3", "V-4"]), max_size=4),
    "ventas": st.lists(sale, max_size=8),
    "compras": st.lists(purchase, max_size=4),
})


def load(data):
    sample.clear()
    if data["empresa"] is not None:
        Empresa.objects.create(nombre="E", **{k: D(v) if isinstance(v, str) else v
                                              for k, v in data["empresa"].items()})
    tipos = [Tipo_Pago.objects.create(nombre=f"T{i}", moneda_cambio=m, decimales=d)
             for i, (m, d) in enumerate(data["tipos"])]
    for i, cedula in enumerate(data["clientes"]):
        Cliente.objects.create(cedula=cedula, nombre=f"C{i}")
    for i, v in enumerate(data["ventas"]):
        v = dict(v)
        lineas, pagos = v.pop("lineas"), v.pop("pagos")
        venta = Venta.objects.create(numero=f"V{i}", **{k: D(x) if isinstance(x, str) and k != "cedula"
                                                          and k != "documento" else x for k, x in v.items()})
        for li in lineas:
            DetalleVenta.objects.create(venta=venta, producto="p", **{
                k: x if isinstance(x, bool) else D(x) for k, x in li.items()})
        for p in pagos:
            DetallePago.objects.create(
                venta=venta, tipo_pago=tipos[p["tipo"] % len(tipos)], monto=D(p["monto"]),
                monto_moneda_cambio=D(p["monto_moneda_cambio"]),
                pagovariante_mc=None if p["pagovariante_mc"] is None else D(p["pagovariante_mc"]))
    for i, c in enumerate(data["compras"]):
        compra = Compra.objects.create(numero=f"C{i}", ajustar_deuda=c["ajustar_deuda"],
                                       tasa_deuda=D(c["tasa_deuda"]), total_cd=D(c["total_cd"]))
        for precio, cantidad in c["items"]:
            DetalleCompra.objects.create(compra=compra, producto="i", precio_moneda_cambio=D(precio),
                                         cantidad=D(cantidad))
        for monto, monto_mc in c["pagos"]:
            DetallePagoCompra.objects.create(compra=compra, monto=D(monto), monto_moneda_cambio=D(monto_mc))


# A third of the profile's examples (each loads a shop): 100 in the main run.
@settings(max_examples=max(10, settings.default.max_examples // 3), deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(data=shop)
def test_any_shop_batched_is_per_instance(db, data):
    with transaction.atomic():
        load(data)
        alone, after = compare()
        assert_same(alone, after)
        event("some figure raises" if any(o[0] == "raises" for o in alone.values()) else "none raises")
        event(f"{min(len(data['ventas']), 4)}+ sales")
        transaction.set_rollback(True)


class _AnsweringCursor:
    """A cursor whose execute() takes the batch's answer where there is one."""

    def __init__(self):
        self.real, self.row = connection.cursor(), None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.real.close()

    def execute(self, sql, params):
        self.row = batch_package.raw(connection, sql, params)
        if self.row is None:
            self.real.execute(sql, params)

    def fetchone(self):
        return self.real.fetchone() if self.row is None else self.row


class answering_connection:
    """The rendition's connection: through the batch where it answers."""

    cursor = _AnsweringCursor


class venta_property:
    """A rendition of one of the module's methods under its qualified name
    (as the benchmark's): batched as that method is, its raw SQL answered
    where it asks the batch (answering_connection)."""

    def _get_total(request):
        if request.id != None:  # noqa: E711 (the module's guard)
            with answering_connection.cursor() as cursor:
                cursor.execute("SELECT SUM(precio*cantidad) FROM inventarios_detalleventa where venta_id = %s",
                               [request.id])
                total = cursor.fetchone()[0]
            return round(total, 2) if total else 0
        return 0

    def _get_total_mc(request, Tipo_Pago, DetalleVenta):
        # Fields of the lines besides the one the method reads: loaded as read.
        return [(li.subtotal_mc, li.precio * li.cantidad, li.producto)
                for li in DetalleVenta.objects.filter(venta_id=request.id)]

    def _get_pagado_exacto_mc(request, DetallePago):
        # Iterated, then indexed: the rows' order, which no ordering fixes, shows.
        payments = DetallePago.objects.filter(venta_id=request.id)
        total = sum(li.pagado_mc for li in payments)
        return total, payments[0].pk if payments else None, [li.pk for li in payments[:2]]

    def _get_pagado(request, DetallePago):
        # Beyond what the batch answers: a real query set, made on demand.
        payments = DetallePago.objects.filter(venta_id=request.id)
        return (payments.exists(), list(payments.order_by("-id").values_list("monto", flat=True)),
                len(payments), payments.count(), repr(payments[:1]))


def test_a_stand_in_asked_beyond_the_answers_gives_the_real_query_sets(db, monkeypatch):
    beyond = figure(venta_property._get_pagado, DetallePago)
    beyond.__set_name__(Venta, "beyond")
    monkeypatch.setattr(Venta, "beyond", beyond, raising=False)
    sample.load()
    alone = [outcome(v, "beyond") for v in Venta.objects.order_by("id")]
    sales = prefetch_figures(Venta.objects.order_by("id"), "beyond")
    assert [outcome(v, "beyond") for v in sales] == alone
    assert any(o[1].startswith("(True, [Decimal") for o in alone)


def test_rows_read_beyond_the_fields_the_figures_read_give_those_fields(db, monkeypatch):
    beyond = figure(venta_property._get_total_mc, Tipo_Pago, DetalleVenta)
    beyond.__set_name__(Venta, "lines")
    monkeypatch.setattr(Venta, "lines", beyond, raising=False)
    shops.load(12)
    alone = [outcome(v, "lines") for v in Venta.objects.order_by("id")]
    sales = prefetch_figures(Venta.objects.order_by("id"), "lines", "total_mc")
    assert [outcome(v, "lines") for v in sales] == alone
    assert sum(o[1].count("Decimal") for o in alone) > 12
    assert [v.total_mc for v in sales] == [v.total_mc for v in Venta.objects.order_by("id")]


def _as_built(objs):
    return [(type(o), {k: v for k, v in vars(o).items() if k != "_state"}, list(vars(o)), o._state.db,
             o._state.adding, o.get_deferred_fields()) for o in objs]


@pytest.mark.parametrize("model,names", [
    (DetallePago, None),
    (DetalleVenta, ["id", "venta_id", "subtotal_mc"]),
], ids=["every field", "some fields"])
@pytest.mark.parametrize("receiver", [False, True], ids=["plain", "post_init receiver"])
def test_grouped_rows_are_the_instances_the_query_gives(db, model, names, receiver):
    from django.db.models.signals import post_init

    shops.load(6)
    seen = []

    def count(sender, instance, **kwargs):
        seen.append(instance)

    if receiver:
        post_init.connect(count, sender=model)
    try:
        qs = model.objects.filter(venta__numero__gt="").order_by("pk")
        expected = list(qs if names is None else qs.only(*names))
        seen.clear()
        found = loaded(qs.all(), names, Gate())
    finally:
        post_init.disconnect(count, sender=model)
    assert _as_built(found) == _as_built(expected) and len(found) >= 6
    # a receiver sees every row built, as Django's own loading gives it
    assert len(seen) == (len(found) if receiver else 0)


@pytest.mark.parametrize("post_init_receiver", [False, True], ids=["built", "from_db"])
@pytest.mark.parametrize("queryset", [
    lambda: Venta.objects.order_by("id"),
    lambda: Venta.objects.order_by("-id")[3:9],
    lambda: Venta.objects.none(),
    lambda: Venta.objects.filter(pk__in=[]),
], ids=["all", "a slice", "none", "matching nothing"])
def test_a_query_set_given_to_the_batch_keeps_the_rows_its_iteration_gives(db, queryset, post_init_receiver):
    from django.db.models.signals import post_init

    def receiver(sender, instance, **kwargs):
        pass

    shops.load(12)
    expected = list(queryset())
    if post_init_receiver:
        post_init.connect(receiver, sender=Venta)
    try:
        qs = queryset()
        found = prefetch_figures(qs, "total_sd")
    finally:
        post_init.disconnect(receiver, sender=Venta)
    fields = [f.attname for f in Venta._meta.concrete_fields]

    def loaded(objs):
        return [(type(o), [(n, type(vars(o)[n]), vars(o)[n]) for n in fields], list(vars(o))[:len(fields) + 1],
                 o._state.db, o._state.adding, o.get_deferred_fields()) for o in objs]

    assert loaded(found) == loaded(expected)
    # the query set holds the same instances, as list(qs) would have left it
    assert qs._result_cache == found and all(a is b for a, b in zip(qs._result_cache, found))
    assert [(type(o.total_sd), o.total_sd) for o in found] == [(type(o.total_sd), o.total_sd) for o in expected]


@pytest.mark.parametrize("limit", [51, 57, 99], ids=["a key a statement", "runs of 7", "runs of 49"])
def test_keys_in_runs_that_fit_the_parameter_limit_give_the_per_instance_figures(db, monkeypatch, limit):
    """Runs of keys bound into one statement's text: the last run, shorter,
    padded with its last key."""
    shops.load(40, seed=5)
    # a property from Django 6.0 on (read from the SQLite library), a class attribute before
    monkeypatch.setattr(type(connection.features), "max_query_params", limit)
    assert_same(*compare())


def test_a_filter_with_q_objects_asks_the_driver_once_for_every_key(db, monkeypatch):
    """The clients' count of purchases, filter(~Q(...), cedula=k): a keyed
    table for all the clients, answered in C at each other key."""
    from models_control_django.batch.driver import Driver

    shops.load(40)
    asked = []
    real = Driver.filter

    def filter(self, batch, model, args, kwargs):
        if args:
            asked.append((model, repr(args), tuple(kwargs)))
        return real(self, batch, model, args, kwargs)

    monkeypatch.setattr(Driver, "filter", filter)
    clients = list(Cliente.objects.order_by("id"))
    alone = [outcome(c, "ncompras") for c in Cliente.objects.order_by("id")]
    prefetch_figures(clients, "ncompras")
    assert len(clients) > 3 and asked and len(asked) == len(set(asked))
    assert [outcome(c, "ncompras") for c in clients] == alone


def test_rows_in_no_fixed_order_are_indexed_as_their_own_query_gives_them(db, monkeypatch):
    from django.db.models import F

    indexed = figure(venta_property._get_pagado_exacto_mc, DetallePago)
    indexed.__set_name__(Venta, "indexed")
    monkeypatch.setattr(Venta, "indexed", indexed, raising=False)
    shops.load(24)
    # On PostgreSQL an updated row moves to the end of its table, so that a
    # sale's own query may meet its first payment last; the batch orders by key.
    for sale in Venta.objects.all():
        first = sale.pagos.order_by("pk").first()
        if first is not None:
            DetallePago.objects.filter(pk=first.pk).update(monto=F("monto"))
    alone = [outcome(v, "indexed") for v in Venta.objects.order_by("id")]
    sales = list(Venta.objects.order_by("id"))
    with CaptureQueriesContext(connection) as queries:
        prefetch_figures(sales, "indexed")
    assert [outcome(v, "indexed") for v in sales] == alone
    several = sum(len(v.indexed[2]) > 1 for v in sales)
    assert several > 0
    # The sums come from the batch; what is indexed, from each key's own query.
    assert len(queries) >= several


@pytest.mark.parametrize("at_once", [2, 512], ids=["checked in parts", "checked at once"])
def test_rows_of_a_model_without_figures_are_built_per_answer_and_let_go(db, monkeypatch, at_once):
    """The payments a sale's method iterates are built for that iteration, as
    its own query set would load them, and none outlives it: the batch keeps
    their values, not instances for the collector to walk."""
    import gc
    import weakref

    from models_control_django.batch import tables

    monkeypatch.setattr(tables, "_CHECKED_AT_ONCE", at_once)
    shops.load(60)
    alone = [outcome(v, "pagado_exacto_mc") for v in Venta.objects.order_by("id")]
    made, alive = [], []
    plain = DetallePago.pagado_mc

    def seen(self):
        made.append(weakref.ref(self))
        alive.append(sum(r() is not None for r in made))
        return plain.fget(self)

    monkeypatch.setattr(DetallePago, "pagado_mc", property(seen))
    sales = list(Venta.objects.order_by("id"))
    gc.disable()  # what goes, goes when its last reference does
    try:
        prefetch_figures(sales, "pagado_exacto_mc")
        assert [outcome(v, "pagado_exacto_mc") for v in sales] == alone
        payments = DetallePago.objects.count()
        assert payments > 40 and len(made) >= payments
        # a sale's payments at a time (a part's, while their sums are checked)
        assert max(alive) <= (2 * payments if at_once > 60 else payments // 4)
        assert not any(r() for r in made)
    finally:
        gc.enable()


def test_a_rendition_of_a_method_is_batched_as_the_method(db, monkeypatch):
    rendition = figure(venta_property._get_total)
    rendition.__set_name__(Venta, "rendered")
    monkeypatch.setattr(Venta, "rendered", rendition, raising=False)
    counts = []
    for n in (4, 16):
        shops.load(n)
        alone = [outcome(v, "rendered") for v in Venta.objects.order_by("id")]
        sales = list(Venta.objects.order_by("id"))
        with CaptureQueriesContext(connection) as queries:
            prefetch_figures(sales, "rendered")
        assert [outcome(v, "rendered") for v in sales] == alone
        assert alone == [outcome(v, "total_sd") for v in sales]
        counts.append(len(queries))
    assert counts[0] == counts[1] == 1


# --- failures ----------------------------------------------------------------------

@pytest.mark.parametrize("change,name,error", [
    # a zero collection rate: the exchange balance divides by it
    (lambda: Empresa.objects.update(valor_cobro_mc=0, valor_cambiario=D("40")), "resta_mc",
     {"DivisionByZero", "InvalidOperation"}),
    # no company row at all
    (lambda: Empresa.objects.all().delete(), "resta", {"IndexError"}),
], ids=["zero rate", "no company"])
def test_a_figure_that_raises_is_left_uncomputed_and_raises_the_same(db, change, name, error):
    sample.load()
    change()
    alone = [outcome(v, name) for v in Venta.objects.order_by("id")]
    assert {o[0] for o in alone} == {"raises"} and {o[1] for o in alone} <= error
    sales = prefetch_figures(Venta.objects.order_by("id"))
    assert all(name not in v.__dict__ for v in sales)
    assert [outcome(v, name) for v in sales] == alone
    # the figures that do not need it are cached all the same
    assert all("total_sd" in v.__dict__ and "pagado" in v.__dict__ for v in sales)


@pytest.mark.parametrize("error,escapes", [(ValueError("no symbol"), False),
                                           (OperationalError("server closed the connection"), True)],
                         ids=["host error", "database error"])
def test_a_database_error_ends_the_batch_and_another_error_only_its_figure(db, monkeypatch, error, escapes):
    sample.load()

    def simbol(_=""):
        raise error

    monkeypatch.setattr(Conf, "simbol", staticmethod(simbol))
    purchases = list(Compra.objects.order_by("id"))
    if escapes:
        with pytest.raises(OperationalError):
            prefetch_figures(purchases)
        return
    prefetch_figures(purchases)
    assert all("resta_f" not in c.__dict__ and "resta" in c.__dict__ for c in purchases)
    with pytest.raises(ValueError, match="no symbol"):
        purchases[0].resta_f


# --- scope of a batch ----------------------------------------------------------------

def test_a_batch_replaces_nothing_of_django_and_no_module_namespace(db, monkeypatch):
    """The module's own calls are answered; a host callable the batch calls
    (here a Conf callable) meets Django's own connection and cursor, whose
    statements run for real, even the module's own sum."""
    sample.load()
    seen = {}
    simbol = Conf.simbol
    outside = connections[DEFAULT_DB_ALIAS]
    statement = "SELECT SUM(precio*cantidad) FROM inventarios_detalleventa where venta_id = %s"

    def spy(_=""):
        seen["namespace"] = vars(mc)["connection"] is connection and connections[DEFAULT_DB_ALIAS] is outside
        with CaptureQueriesContext(connection) as queries, connection.cursor() as cursor:
            seen["cursor"] = type(cursor)
            cursor.execute(statement, [first.id])
            seen["own sum"] = (cursor.fetchone(), len(queries))
        return simbol(_)

    first = Venta.objects.order_by("id").first()
    with CaptureQueriesContext(connection), connection.cursor() as cursor:
        plain_cursor = type(cursor)
        cursor.execute(statement, [first.id])
        own = cursor.fetchone()
    monkeypatch.setattr(Conf, "simbol", staticmethod(spy))
    prefetch_figures(list(Venta.objects.order_by("id")), "resta_f", "total_sd")
    assert seen == {"namespace": True, "cursor": plain_cursor, "own sum": (own, 1)}
    assert vars(mc)["connection"] is connection and connections[DEFAULT_DB_ALIAS] is outside


def test_a_batch_answers_only_its_own_context(db, monkeypatch):
    """A fresh context or another thread sees no batch, while one runs."""
    sample.load()
    seen = {}

    def simbol(_=""):
        seen["batch"] = current_batch.get() is not None
        seen["fresh context"] = contextvars.Context().run(current_batch.get)
        thread = threading.Thread(target=lambda: seen.setdefault("thread", current_batch.get()))
        thread.start()
        thread.join(10)
        return "Bs "

    monkeypatch.setattr(Conf, "simbol", staticmethod(simbol))
    seen["before"] = current_batch.get()
    prefetch_figures(Compra.objects.all(), "resta_f")
    seen["after"] = current_batch.get()
    assert seen == {"before": None, "batch": True, "fresh context": None, "thread": None, "after": None}


# --- where users get it --------------------------------------------------------------

def test_a_paginated_query_set_batches_the_page_it_loads(db):
    shops.load(24)
    counts = {}
    for per_page in (4, 12):
        page = Paginator(with_figures(Venta.objects.order_by("id")), per_page).page(2)
        with CaptureQueriesContext(connection) as queries:
            rows = list(page)
            cells = [figures.cells(v, figures.SALE) for v in rows]
        counts[per_page] = len(queries)
        assert [v.numero for v in rows] == [f"V-{i:05d}" for i in range(per_page + 1, 2 * per_page + 1)]
        alone = [figures.cells(v, figures.SALE) for v in Venta.objects.order_by("id")[per_page:2 * per_page]]
        assert cells == alone
    assert counts[4] == counts[12]


@pytest.mark.parametrize("load,reads", [
    (lambda qs: list(with_figures(qs)), 0),  # the rows it loaded are the rows by id
    (lambda qs: list(with_figures(qs.only("id", "numero"))), 1),  # fields left out: fetched
    (lambda qs: list(with_figures(qs.extra(select={"n": "1"}))), 1),
    (lambda qs: prefetch_figures(list(qs)), 1),  # instances of anywhere: fetched
], ids=["with_figures", "deferred fields", "extra", "prefetch_figures"])
def test_a_page_loaded_by_with_figures_is_not_fetched_again(db, load, reads):
    shops.load(12)
    expected = [figures.cells(v, figures.SALE) for v in Venta.objects.order_by("id")]
    with CaptureQueriesContext(connection) as queries:
        rows = load(Venta.objects.order_by("id"))
    found = [figures.cells(v, figures.SALE) for v in rows]
    assert found == expected
    column = f'{connection.ops.quote_name(Venta._meta.db_table)}.{connection.ops.quote_name("id")}'
    # PostgreSQL takes the ids as one array
    by_ids = (column + " IN (", column + " = ANY(")
    assert sum(any(b in q["sql"] for b in by_ids) for q in queries.captured_queries) == reads


@pytest.mark.parametrize("site_language", languages.STATES)
@pytest.mark.parametrize("model", [Venta, Cliente, Compra], ids=lambda m: m.__name__)
def test_a_batch_leaves_nothing_for_the_cyclic_collector_and_builds_no_query_per_row(db, monkeypatch, model,
                                                                                     site_language):
    """Its rows and answers freed by reference counting when it ends; the
    methods' filters answered without a query set (and its Query) each."""
    import gc

    from django.db.models.sql import Query

    made = []
    init = Query.__init__
    monkeypatch.setattr(Query, "__init__", lambda self, *a, **k: made.append(1) or init(self, *a, **k))
    found = {}
    with languages.active(site_language):
        for n in (8, 24):
            shops.load(n)
            list(with_figures(model.objects.order_by("id")))  # what is made once per process
            gc.collect()
            gc.disable()
            try:
                made.clear()
                rows = list(with_figures(model.objects.order_by("id")))
                queries = len(made)
                del rows
                # Only the cycles of the batch's own objects: a thread an earlier
                # test left running may leave cycles of its own meanwhile.
                gc.set_debug(gc.DEBUG_SAVEALL)
                gc.collect()
                left = [o for o in gc.garbage if _own(o)]
                found[n] = (len(left), queries)
            finally:
                gc.set_debug(0)
                gc.garbage.clear()
                gc.enable()
    assert found[8] == found[24] and found[8][0] == 0


@pytest.mark.parametrize("model", [Venta, Cliente], ids=lambda m: m.__name__)
def test_a_thousand_batched_pages_leave_the_process_memory_flat(db, model):
    """Whatever a batch makes goes when it ends: its tables, rows and
    stand-ins, the gate's decisions, the rows with their figures. Counted
    in allocated blocks (tracemalloc would make the pages ten times slower):
    a leak of one object per page grows by 1,000 in every round; the
    interpreter's own caches (its type attribute cache keeps the names
    Django's compiler makes) fill during the first 1,000 pages."""
    import gc
    import sys

    sample.load()
    query = with_figures(model.objects.order_by("id"))

    def pages(n):
        for _ in range(n):
            assert len(list(query.all())) > 1

    pages(1000)
    growth = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        pages(1000)
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
        if growth[-1] < 600:
            break
    else:
        raise AssertionError(f"1,000 batched pages of {model.__name__} left {growth} more blocks in each round")


# Where the objects of a batch and its rows come from.
OWN_MODULES = {"models_control", "models_control_django", "django", "inventarios"}


def _own(obj):
    """Whether obj is one of those objects: of a class of theirs, or a function
    of theirs (a nested function that calls itself is a cycle of builtins)."""
    module = getattr(obj, "__module__", None) if type(obj) is types.FunctionType else type(obj).__module__
    return isinstance(module, str) and module.split(".")[0] in OWN_MODULES


class SalePage(FiguresListMixin, ListView):
    model = Venta
    ordering = ["id"]
    paginate_by = 5
    batched_figures = ("resta_f", "total_mc")
    template_name = "unused.html"


def test_the_list_view_mixin_batches_the_page_after_pagination(db, rf):
    shops.load(16)
    view = SalePage()
    view.setup(rf.get("/?page=2"))
    view.object_list = view.get_queryset()
    context = view.get_context_data()
    rows = list(context["object_list"])
    assert [v.numero for v in rows] == ["V-00006", "V-00007", "V-00008", "V-00009", "V-00010"]
    assert all({"resta_f", "total_mc", "pagado_mc"} <= v.__dict__.keys() for v in rows)
    assert "exento" not in rows[0].__dict__
    with CaptureQueriesContext(connection) as queries:
        texts = [v.resta_f for v in rows]
    assert len(queries) == 0
    assert texts == [v.resta_f for v in Venta.objects.order_by("id")[5:10]]


@pytest.mark.parametrize("option,batched", [
    (True, {"total_cd", "total_mc", "pagado", "pagado_mc", "resta", "resta_mc", "resta_f"}),
    (("resta_f",), {"resta_f"}),
    (False, set()),
], ids=["list_display", "named", "off"])
def test_the_admin_option_batches_the_changelist_page(db, rf, boss, monkeypatch, option, batched):
    from django.contrib import admin
    from django.db.models import QuerySet

    shops.load(12)
    model_admin = admin.site._registry[Venta]
    monkeypatch.setattr(model_admin, "list_figures", option)
    request = rf.get("/admin/inventarios/venta/")
    request.user = boss
    changelist = model_admin.get_changelist_instance(request)
    # still a query set (list_editable's formset needs one), holding the batched rows
    assert isinstance(changelist.result_list, QuerySet)
    rows = list(changelist.result_list)
    assert len(rows) == 12
    assert all(batched <= v.__dict__.keys() for v in rows)
    assert not any({"exento", "monto_iva"} & v.__dict__.keys() for v in rows)
    if not batched:
        assert not any({"total_mc", "resta_f"} & v.__dict__.keys() for v in rows)


@pytest.mark.parametrize("kind", [functools.cached_property, django_cached_property],
                         ids=["functools", "django"])
def test_a_named_cached_property_is_computed_in_the_batch(db, monkeypatch, kind):
    sample.load()
    getter = kind(lambda self: f"{self.numero}: {self.resta_f}")
    getter.__set_name__(Venta, "line")
    monkeypatch.setattr(Venta, "line", getter, raising=False)
    sales = list(Venta.objects.order_by("id"))
    with CaptureQueriesContext(connection) as queries:
        prefetch_figures(sales, "line")
    with CaptureQueriesContext(connection) as later:
        lines = [v.line for v in sales]
    assert len(later) == 0 and lines == [v.line for v in Venta.objects.order_by("id")]
    sales = list(Venta.objects.order_by("id"))
    with CaptureQueriesContext(connection) as figure_alone:
        prefetch_figures(sales, "resta_f")
    assert len(queries) == len(figure_alone)


def test_a_with_figures_query_set_pickles_and_batches_again(db):
    shops.load(12)
    expected = [figures.cells(v, figures.SALE) for v in Venta.objects.order_by("id")[:6]]
    # Pickling evaluates it, as any query set: the rows travel with their figures.
    loaded = pickle.loads(pickle.dumps(with_figures(Venta.objects.order_by("id"))[:6]))
    with CaptureQueriesContext(connection) as queries:
        assert [figures.cells(v, figures.SALE) for v in loaded] == expected
    assert len(queries) == 0
    # A query set made from the unpickled one batches the rows it loads.
    last = loaded[5].id
    counts = []
    for qs in (pickle.loads(pickle.dumps(with_figures(Venta.objects.order_by("id")))),
               with_figures(Venta.objects.order_by("id"))):
        with CaptureQueriesContext(connection) as queries:
            rows = list(qs.filter(id__lte=last))
            assert [figures.cells(v, figures.SALE) for v in rows] == expected
        counts.append(len(queries))
    assert counts[0] == counts[1] < 30


def test_aprefetch_figures_batches_for_async_code(db):
    from asgiref.sync import async_to_sync

    sample.load()
    sales = list(Venta.objects.order_by("id"))
    assert async_to_sync(aprefetch_figures)(sales, "resta_f") == sales
    with CaptureQueriesContext(connection) as queries:
        texts = [v.resta_f for v in sales]
    assert len(queries) == 0 and texts == [v.resta_f for v in Venta.objects.order_by("id")]


@pytest.mark.parametrize("names,error", [
    (("no_such_figure",), ValueError),
    (("numero",), None),  # a field: nothing to prefetch, nothing computed
    ((), None),
])
def test_names_that_are_not_figures(db, names, error):
    sample.load()
    sales = list(Venta.objects.order_by("id"))
    if error:
        with pytest.raises(error):
            prefetch_figures(sales, *names)
        return
    prefetch_figures(sales, *names)
    cached = set(sales[0].__dict__)
    if names:
        assert not cached & {f.name for f in figures.SALE}
    else:  # every declared figure; the aliases only where a figure read them
        assert set(declared_figures(Venta)) <= cached and "deuda" not in cached


def test_nothing_to_batch_runs_nothing(db):
    with CaptureQueriesContext(connection) as queries:
        assert prefetch_figures([]) == []
    assert len(queries) == 0


# Keys a database array literal has to quote: PostgreSQL takes a batch's keys as one array.
AWKWARD_KEYS = ["NULL", "null", 'a"b', "c,d", "e\\f", "{x}", " sp ", "", "ñandú", "'q'", "a\tb"]


def test_keys_that_need_quoting_give_what_each_figure_gives_alone(db):
    shops.load(len(AWKWARD_KEYS) * 6)
    for client, key in zip(Cliente.objects.exclude(cedula=None).order_by("id"), AWKWARD_KEYS):
        Venta.objects.filter(cedula=client.cedula).update(cedula=key)
        Cliente.objects.filter(pk=client.pk).update(cedula=key)
    sales = list(Venta.objects.order_by("id"))
    clients = list(Cliente.objects.order_by("id"))
    assert {c.cedula for c in clients} >= set(AWKWARD_KEYS)
    expected = {(type(o), o.pk): {n: repr(getattr(type(o).objects.get(pk=o.pk), n)) for n in declared_figures(type(o))}
                for o in sales + clients}
    with CaptureQueriesContext(connection) as queries:
        prefetch_figures(clients)
    prefetch_figures(sales)
    by_array = [q["sql"] for q in queries.captured_queries if '"cedula" = ANY(' in q["sql"]]
    assert bool(by_array) == (connection.vendor == "postgresql")
    found = {(type(o), o.pk): {n: repr(vars(o)[n]) for n in declared_figures(type(o))} for o in sales + clients}
    assert found == expected
    assert any(v != repr(0) for c in clients for v in found[Cliente, c.pk].values())


@pytest.mark.parametrize("keys,expected", [
    ([3, -7, 12], ("{3,-7,12}", "::bigint[]")),
    ([2**63 - 1, -(2**63)], ("{%d,%d}" % (2**63 - 1, -(2**63)), "::bigint[]")),
    ([1, 2**63], ([1, 2**63], "")),  # past bigint: psycopg types the list (numeric), as IN's literals
    (["V-1", "a,b", '"q"'], (["V-1", "a,b", '"q"'], "")),  # strs keep their own adaptation
    ([1, True], None),
    ([1.5], None),
], ids=["ints", "bigint's bounds", "past bigint", "strs", "mixed types", "floats"])
def test_postgresql_keys_go_as_one_array_of_their_kind(keys, expected):
    from models_control_django.batch.statements import as_array

    class PostgreSQL:
        vendor = "postgresql"

    assert as_array(PostgreSQL(), keys) == expected
    assert as_array(connections[DEFAULT_DB_ALIAS] if connection.vendor != "postgresql" else object(), keys) is None


def test_postgresql_binds_django_int_wrappers_as_plain_ints():
    psycopg = pytest.importorskip("psycopg")
    from models_control_django.batch.statements import as_array

    class PostgreSQL:
        vendor = "postgresql"

    assert as_array(PostgreSQL(), [psycopg.types.numeric.Int4(5), psycopg.types.numeric.Int4(9)]) == ("{5,9}", "::bigint[]")


class _OwnPrep(models.PositiveIntegerField):
    def get_prep_value(self, value):
        return super().get_prep_value(value) * 10


@pytest.mark.parametrize("field,own_adapt,as_is", [
    (models.PositiveIntegerField(), False, True),
    (models.BigIntegerField(), False, True),
    (models.AutoField(primary_key=True), False, True),
    (_OwnPrep(), False, False),  # its own preparing runs for each key
    (models.PositiveIntegerField(), True, False),  # a backend's own adaptation, likewise
], ids=["positive integer", "big integer", "auto", "own get_prep_value", "own adapt_integerfield_value"])
def test_int_keys_skip_preparing_only_where_django_would_bind_each_as_itself(db, field, own_adapt, as_is):
    """On SQLite Django passes the int through; on PostgreSQL it wraps it in
    psycopg's int type, which the keys' array takes as that int."""
    from models_control_django.batch.statements import as_array, prepared

    ops = connection.ops
    if own_adapt:
        class Ops(type(ops)):
            def adapt_integerfield_value(self, value, internal_type):
                return value

        ops = Ops(connection)
    target = types.SimpleNamespace(alias=connection.alias, vendor=connection.vendor, ops=ops)
    keys = [3, 2**31 + 5]
    assert Gate().binds_as_is(field, keys, target) is as_is
    if as_is and connection.vendor == "postgresql":
        # what the statement binds either way
        assert as_array(connection, prepared(field, keys, connection)) == as_array(connection, keys)
