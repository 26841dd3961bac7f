"""Whole lists by figures (models_control_django.lists): every ordering,
filter and total is checked against Python's own sorted, filter and sum over
the figures each instance computes on its own, on small pieces so that the
lists cross several of them."""

import csv
import io
import threading
import tracemalloc
from decimal import Decimal as D

import pytest
from django.core.management import CommandError, call_command
from django.core.paginator import Paginator
from django.db import connection, connections
from django.test import RequestFactory
from django.test.utils import CaptureQueriesContext
from django.views.generic import ListView
from models_control_django import figure_totals, filter_by_figures, order_by_figures, with_figures
from models_control_django import lists
from models_control_django.lists import FigureLookupError
from models_control_django.views import FiguresListMixin

import shops
from inventarios.models import Cliente, DetallePago, Tipo_Pago, Venta
from test_admin import changelist_of


@pytest.fixture
def small_pieces(monkeypatch):
    monkeypatch.setattr(lists, "PIECE_ROWS", 7)


@pytest.fixture
def shop(db, small_pieces):
    return shops.load(48)


def fresh(model, *order):
    """The rows, each computing its figures on its own."""
    return list(model.objects.order_by(*(order or ("id",))))


def python_sorted(rows, *terms):
    """sorted() by each figure term, last first: what order_by_figures must
    give (field terms are the database's order the rows come in)."""
    for term in reversed(terms):
        name = term.lstrip("-")
        if rows and name not in lists.figure_names(type(rows[0])):
            continue
        rows = sorted(rows, key=lambda obj: getattr(obj, name), reverse=term.startswith("-"))
    return rows


def keys(rows):
    return [obj.pk for obj in rows]


# terms -> (model, field order the query set gives before the figures)
ORDERINGS = {
    "balance": (Venta, ("resta",), ()),
    "balance descending, ties": (Venta, ("-resta",), ()),
    "text": (Venta, ("resta_f",), ()),
    "two figures": (Venta, ("-total_mc", "resta"), ()),
    "a cached getter": (Venta, ("-deuda",), ()),
    "debt then a field": (Cliente, ("-deuda", "cedula"), ("cedula",)),
    "debt in USD": (Cliente, ("deuda_mc",), ()),
}


@pytest.mark.parametrize("case", ORDERINGS, ids=ORDERINGS.keys())
def test_ordering_is_pythons_sorted_over_each_instances_figures(shop, case):
    model, terms, fields = ORDERINGS[case]
    want = python_sorted(fresh(model, *fields, "id"), *terms)
    got = order_by_figures(model.objects.order_by("id"), *terms)
    assert len(got) == len(want) > 7
    assert keys(got) == keys(want)
    assert keys(got[3:17]) == keys(want[3:17])
    name = terms[0].lstrip("-")
    # each row carries the values it was ordered by, as computed on its own
    assert [(type(getattr(o, name)), getattr(o, name)) for o in got[:]] == \
        [(type(getattr(o, name)), getattr(o, name)) for o in want]


def test_a_field_before_a_figure_is_ordered_as_the_database_orders_it(shop):
    by_db = {}
    for v in fresh(Venta, "cedula", "id"):
        by_db.setdefault(v.cedula, []).append(v)
    want = [v for group in by_db.values() for v in python_sorted(group, "-resta")]
    assert keys(order_by_figures(Venta.objects.all(), "cedula", "-resta")) == keys(want)


# What a patched figure gives by row: ties, mixed numbers, texts, floats whose sum depends on order.
VALUES = {
    "mixed int, Decimal and float": [0, D("0.00"), 0.0, D("1.50"), 1.5, 2, D("-1"), -1.0, 2],
    "texts": ["b", "a", "", "b", "Bs 1,00", "a", "B"],
    "floats": [1e16, 1.0, -1e16, 3.0, 0.1, 0.2, 1e16],
    # Added in another order they round otherwise at the context's 28 digits
    # (sum() of floats compensates from 3.12 on; of Decimals it never does).
    "wide decimals": [D("1E+28"), D("-1E+28"), D(1)],
}


@pytest.fixture
def patched(shop, monkeypatch):
    """patched(values): Venta.resta gives values[i % len] for the i-th sale by id."""
    order = {v.pk: i for i, v in enumerate(shop["ventas"])}

    def patch(values, fail_at=None):
        def method(sale, *args):
            i = order[sale.pk]
            if i == fail_at:
                raise ZeroDivisionError("no rate")
            return values[i % len(values)]
        monkeypatch.setattr(Venta.resta, "method", method)
    return patch


@pytest.mark.parametrize("descending", [False, True], ids=["ascending", "descending"])
@pytest.mark.parametrize("values", ["mixed int, Decimal and float", "texts"])
def test_ties_and_mixed_types_keep_the_query_sets_order(patched, values, descending):
    patched(VALUES[values])
    term = "-resta" if descending else "resta"
    want = sorted(fresh(Venta, "-numero"), key=lambda v: v.resta, reverse=descending)
    got = order_by_figures(Venta.objects.order_by("-numero"), term)
    assert keys(got) == keys(want)
    assert [repr(v.resta) for v in got] == [repr(v.resta) for v in want]


def test_totals_add_in_the_lists_order_as_sum_does(patched):
    patched(VALUES["wide decimals"])
    for terms in [(), ("resta",), ("-resta",)]:
        rows = python_sorted(fresh(Venta), *terms)
        got = order_by_figures(Venta.objects.order_by("id"), *terms).figure_totals("resta", "total_mc")
        assert got == {"resta": sum(v.resta for v in rows), "total_mc": sum(v.total_mc for v in rows)}
    # the order changes the sum: the test would not see a sum in another order
    assert sum(v.resta for v in python_sorted(fresh(Venta), "resta")) != sum(v.resta for v in fresh(Venta))


def test_totals_are_the_figures_own_types(shop):
    got = figure_totals(Venta.objects.all(), "total_mc", "monto_iva", "anulada")
    sales = fresh(Venta)
    want = {n: sum(getattr(v, n) for v in sales) for n in ("total_mc", "monto_iva", "anulada")}
    assert [(type(v), v) for v in got.values()] == [(type(v), v) for v in want.values()]
    assert figure_totals(Venta.objects.none(), "resta") == {"resta": 0}


# lookups -> the Python test of a sale
FILTERS = {
    "owes": ({"resta__gt": 0}, lambda v: v.resta > 0),
    "settled": ({"resta": 0}, lambda v: v.resta == 0),
    "in credit, invoices": ({"resta__lt": 0, "documento": "Factura"}, lambda v: v.resta < 0 and v.documento == "Factura"),
    "range": ({"total_mc__range": (D("2"), D("8"))}, lambda v: D("2") <= v.total_mc <= D("8")),
    "in": ({"anulada__in": [1]}, lambda v: v.anulada in [1]),
    "gte and lte": ({"resta__gte": D("-1"), "resta__lte": D("100")}, lambda v: D("-1") <= v.resta <= D("100")),
    "text": ({"resta_f__gt": "Bs 1"}, lambda v: v.resta_f > "Bs 1"),
}


@pytest.mark.parametrize("case", FILTERS, ids=FILTERS.keys())
def test_filtering_is_pythons_filter_over_each_instances_figures(shop, case):
    lookups, test = FILTERS[case]
    want = [v for v in fresh(Venta) if test(v)]
    got = filter_by_figures(Venta.objects.order_by("id"), **lookups)
    assert keys(got) == keys(want)
    assert keys(got.order_by_figures("-resta")) == keys(python_sorted(want, "-resta"))
    assert got.figure_totals("resta") == {"resta": sum(v.resta for v in want)}


def test_an_empty_list(shop):
    rows = filter_by_figures(Venta.objects.order_by("id"), resta__gt=10**9).order_by_figures("-resta")
    assert len(rows) == 0 and not rows and list(rows) == [] and rows[0:5] == []
    assert rows.figure_totals("resta", "total_mc") == {"resta": 0, "total_mc": 0}
    with pytest.raises(IndexError):
        rows[0]


@pytest.mark.parametrize("operation", [
    lambda qs: len(order_by_figures(qs, "-resta")),
    lambda qs: len(filter_by_figures(qs, resta__gt=0)),
    lambda qs: figure_totals(qs, "resta"),
], ids=["order", "filter", "totals"])
def test_a_row_that_raises_makes_the_whole_operation_raise_naming_it(patched, shop, operation):
    bad = shop["ventas"][20]
    patched(VALUES["mixed int, Decimal and float"], fail_at=20)
    with pytest.raises(ZeroDivisionError) as raised:
        operation(Venta.objects.order_by("id"))
    assert f"pk={bad.pk!r}" in " ".join(getattr(raised.value, "__notes__", [])) + str(raised.value)


# a bad use -> what the message names
BAD = {
    "unknown ordering": (lambda qs: order_by_figures(qs, "-rest"), ["'rest'", "resta_f", "numero"]),
    "unknown lookup name": (lambda qs: filter_by_figures(qs, rest__gt=0), ["'rest'", "resta", "cedula"]),
    "lookup a figure does not take": (lambda qs: filter_by_figures(qs, resta__contains=1),
                                      ["contains", "exact, gt, gte, lt, lte, in, range"]),
    "text against a number": (lambda qs: len(filter_by_figures(qs, resta_f__gt=0)), ["resta_f", "str", "0"]),
    "unknown total": (lambda qs: figure_totals(qs, "numero"), ["'numero'", "total_mc"]),
    "range of one bound": (lambda qs: filter_by_figures(qs, resta__range=(1,)), ["two bounds"]),
}


@pytest.mark.parametrize("case", BAD, ids=BAD.keys())
def test_a_bad_ordering_or_lookup_names_what_exists(shop, case):
    use, named = BAD[case]
    with pytest.raises(FigureLookupError) as raised:
        use(Venta.objects.all())
    for text in named:
        assert text in str(raised.value)


def test_mixed_text_and_numbers_do_not_order(patched):
    patched(["a", 1])
    with pytest.raises(TypeError, match="resta.*int, str"):
        len(order_by_figures(Venta.objects.all(), "resta"))


def test_pages_carry_the_values_they_were_ordered_by_and_their_batched_figures(shop):
    rows = with_figures(Venta.objects.order_by("id"), "resta_f").order_by_figures("-resta")
    want = python_sorted(fresh(Venta), "-resta")
    page = Paginator(rows, 10).page(2)
    assert keys(page.object_list) == keys(want[10:20])
    with CaptureQueriesContext(connection) as queries:
        shown = [(v.resta, v.resta_f) for v in page.object_list]
    assert len(queries) == 0
    assert shown == [(v.resta, v.resta_f) for v in want[10:20]]
    assert Paginator(rows, 10).num_pages == 5


def test_a_list_view_orders_by_figures(shop):
    class Owing(FiguresListMixin, ListView):
        model = Cliente
        ordering = ["-deuda", "cedula"]
        paginate_by = 5
        batched_figures = ("deuda", "por_cancelar")
        template_name = "unused.html"

    view = Owing()
    view.setup(RequestFactory().get("/?page=2"))
    view.object_list = view.get_queryset()
    context = view.get_context_data()
    want = python_sorted(fresh(Cliente, "cedula", "id"), "-deuda")
    assert keys(context["object_list"]) == keys(want[5:10])
    assert [c.por_cancelar for c in context["object_list"]] == [c.por_cancelar for c in want[5:10]]
    assert context["paginator"].count == len(want) and keys(context["cliente_list"]) == keys(want[5:10])


def test_memory_grows_with_keys_and_values_not_instances(db, monkeypatch):
    """Ordering by one figure keeps a key and a value per row: the peak for
    twice the rows grows by far less per row than an instance takes."""
    monkeypatch.setattr(lists, "PIECE_ROWS", 500)
    shops.load(3000)
    peaks = {}
    for n in (1500, 3000):
        qs = Venta.objects.order_by("id")[:n]
        ids = list(qs.values_list("id", flat=True))
        tracemalloc.start()
        rows = order_by_figures(Venta.objects.filter(id__in=ids).order_by("id"), "-resta")
        len(rows)
        peaks[n] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        del rows
    per_row = (peaks[3000] - peaks[1500]) / 1500
    tracemalloc.start()
    held = list(Venta.objects.order_by("id")[:200])
    for v in held:
        v.resta
    instance = tracemalloc.get_traced_memory()[0] / 200
    tracemalloc.stop()
    assert per_row < 600, per_row
    assert per_row < instance / 4, (per_row, instance)


# --- a write between pieces ---------------------------------------------------------------


@pytest.mark.django_db(transaction=True)
def test_a_write_between_pieces_is_not_seen(monkeypatch, small_pieces):
    if connection.vendor != "postgresql":
        pytest.skip("SQLite's read transaction keeps writers out until it ends")
    shop = shops.load(48)
    want = python_sorted(fresh(Venta), "-resta")
    want_totals = sum(v.resta for v in want)
    last = shop["ventas"][-1]
    calls = []
    batch = lists._batch

    def then_write(rows, names):
        batch(rows, names)
        if not calls:
            def other():
                # Another request: a new sale owing much, and a payment settling the last sale.
                Venta.objects.create(numero="V-NEW", cedula=None)
                DetallePago.objects.create(venta=last, tipo_pago=Tipo_Pago.objects.first(), monto=D("99999"),
                                           monto_moneda_cambio=D("999"))
                connections.close_all()
            thread = threading.Thread(target=other)
            thread.start()
            thread.join()
        calls.append(1)

    monkeypatch.setattr(lists, "_batch", then_write)
    rows = order_by_figures(Venta.objects.order_by("id"), "-resta")
    assert keys(rows) == keys(want)
    assert rows.figure_totals("resta") == {"resta": want_totals}
    assert len(calls) > 2
    # the write happened: a list computed now sees it
    assert Venta.objects.count() == len(want) + 1


# --- the admin ----------------------------------------------------------------------------------


def admin_rows(client, query):
    response = client.get("/admin/inventarios/venta/" + query)
    return response, list(changelist_of(response).rows)


def test_the_admin_sorts_filters_and_totals_figure_columns(boss_client, db):
    shops.load(40)
    from django.contrib.admin.sites import site

    display = site._registry[Venta].list_display
    column = display.index("resta") + 1  # after the action checkbox
    sales = fresh(Venta)
    for query, want in [
        (f"?o={column}", python_sorted(fresh(Venta, "-id"), "resta")),
        (f"?o=-{column}", python_sorted(fresh(Venta, "-id"), "-resta")),
        (f"?resta=owes&o=-{column}", python_sorted([v for v in fresh(Venta, "-id") if v.resta > 0], "-resta")),
        ("?resta=credit", [v for v in fresh(Venta, "-id") if v.resta < 0]),
        ("?total_mc=2-5", [v for v in fresh(Venta, "-id") if 2 <= v.total_mc < 5]),
    ]:
        response, shown = admin_rows(boss_client, query)
        assert response.status_code == 200
        assert shown == keys(want)[:100], query
        page = response.content.decode()
        totals = response.context_data["cl"].figure_totals
        assert totals == {n: sum(getattr(v, n) for v in want) for n in site._registry[Venta].list_totals}
        assert 'id="figure-totals"' in page and str(totals["resta"]) in page
        if "o=" in query:
            assert f'sortable column-resta sorted {"descending" if "o=-" in query else "ascending"}' in page
    assert len(sales) == 40
    # Sorting by a figure is the mixin admin's own: the model's attribute is
    # left as it was, so a plain admin of the same model has no sortable
    # figure heading that would fail to order.
    from django.contrib import admin as django_admin
    from django.contrib.admin.utils import label_for_field

    def order_field(model_admin):  # what the admin's headings and ?o= read
        attr = label_for_field("resta", Venta, model_admin=model_admin, return_attr=True)[1]
        return getattr(attr, "admin_order_field", None)

    assert order_field(site._registry[Venta]) == "resta"
    assert order_field(django_admin.ModelAdmin(Venta, site)) is None


@pytest.mark.parametrize("paginate_by", [None, 3], ids=["whole list shown", "paginated"])
@pytest.mark.parametrize("query", ["", "?documento=Nota_Entrega"], ids=["all", "filtered"])
def test_the_sites_sales_page_totals_are_the_filtered_lists(client, db, monkeypatch, query, paginate_by):
    # Shown whole, the page adds up its own rows' figures; paginated, the
    # totals are still those of the whole filtered list, not of the page.
    from inventarios import charts, views

    shops.load(24)
    monkeypatch.setattr(views.SaleList, "paginate_by", paginate_by)
    response = client.get("/ventas/" + query, SERVER_NAME="localhost")
    assert response.status_code == 200
    kind = query.partition("=")[2]
    want = [v for v in fresh(Venta) if not kind or v.documento == kind]
    assert want, "the shop has sales of that kind"
    expected = {n: sum(getattr(v, n) for v in want) for n in charts.SALE_TOTALS}
    got = dict(response.context_data["totals"])
    assert got == expected and [type(v) for v in got.values()] == [type(v) for v in expected.values()]
    page = response.content.decode()
    for name, value in expected.items():
        assert f'data-total="{name}">{value}<' in page


# --- the export -----------------------------------------------------------------------------------


def test_the_export_writes_every_declared_figure_of_the_filtered_list(shop):
    out, err = io.StringIO(), io.StringIO()
    call_command("export_figures", "inventarios.Venta", "--fields", "numero", "--filter", "resta__gt=0",
                 "--order=-resta,numero", stdout=out, stderr=err)
    rows = list(csv.reader(io.StringIO(out.getvalue())))
    from models_control_django import declared_figures

    names = list(declared_figures(Venta))
    assert rows[0] == ["numero", *names]
    want = python_sorted(sorted((v for v in fresh(Venta) if v.resta > 0), key=lambda v: v.numero), "-resta")
    assert rows[1:] == [[v.numero, *(str(getattr(v, n)) for n in names)] for v in want]
    assert err.getvalue() == ""  # not a terminal: no bar


def test_the_export_streams_to_a_file_with_a_bar(shop, tmp_path):
    err = io.StringIO()
    path = tmp_path / "v.csv"
    call_command("export_figures", "inventarios.Cliente", "-o", str(path), "--figures", "deuda,por_cancelar",
                 "--progress", "yes", stderr=err)
    rows = list(csv.reader(path.open()))
    assert rows[1:] == [[str(c.pk), str(c.deuda), str(c.por_cancelar)] for c in fresh(Cliente)]
    assert f"{len(rows) - 1}/{len(rows) - 1} rows" in err.getvalue()


@pytest.mark.parametrize("args, named", [
    (["inventarios.Vent"], "inventarios.Venta"),
    (["inventarios.Venta", "--figures", "rest"], "resta_f"),
    (["inventarios.Venta", "--fields", "numro"], "numero"),
    (["inventarios.Venta", "--filter", "resta__abs=1"], "exact, gt"),
])
def test_the_exports_errors_name_what_exists(shop, args, named):
    with pytest.raises(CommandError, match=named):
        call_command("export_figures", *args, stdout=io.StringIO())
