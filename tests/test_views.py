"""FiguresListMixin batches the page it shows whatever get_queryset() returns;
where it cannot, the first request warns once and the page still shows the
figures each instance computes. Each row of the table is a view, its page of
rows, the queries the whole request runs for 4 and for 8 rows per page (the
same: the batch), and what the request warns of."""

import warnings

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext
from django.views.generic import ListView

import shops
from inventarios import figures
from inventarios.models import Compra, Venta
from models_control_django.views import FiguresListMixin, FiguresNotBatchedWarning

SHOWN = {Venta: [f.name for f in figures.SALE], Compra: [f.name for f in figures.PURCHASE]}


def view(name, get_queryset=None, **options):
    attrs = {"model": Venta, "ordering": ["id"], "template_name": "unused.html", **options}
    if get_queryset is not None:
        attrs["get_queryset"] = get_queryset
    return type(name, (FiguresListMixin, ListView), attrs)


def by_id(model):
    return lambda self: model.objects.order_by("id")


# view, model of the rows, batched?, the warning's words (None: none)
VIEWS = {
    "the view's own query set": (view("Own", batched_figures=("resta_f", "total_mc")), Venta, True, None),
    "an override that does not call super()": (
        view("Override", by_id(Venta), batched_figures=("resta_f", "total_mc")), Venta, True, None),
    "a list": (view("AList", lambda self: list(Venta.objects.order_by("id"))), Venta, True, None),
    "a query set of another model, every declared figure": (view("Other", by_id(Compra)), Compra, True, None),
    "another model, names it has too": (
        view("OtherNamed", by_id(Compra), batched_figures=("resta_f", "total_mc")), Compra, True, None),
    "a name the rows lack, the others batched": (
        view("Lacking", by_id(Compra), batched_figures=("resta_f", "anulada")), Compra, True,
        "batched_figures names 'anulada', which Compra (the page's rows) does not have"),
    "values(): no instances": (
        view("Values", lambda self: Venta.objects.order_by("id").values("id")), None, False,
        "no model instances (values() or values_list())"),
    "a generator": (
        view("Generator", lambda self: (v for v in Venta.objects.order_by("id"))), Venta, False,
        "returns generator, which the batch cannot read without using it up"),
}


def request(rf, cls, per_page):
    """The response's page of rows, the queries of the request and of reading
    every shown figure after it, and the warnings it gave."""
    cls.paginate_by = per_page
    with warnings.catch_warnings(record=True) as caught, CaptureQueriesContext(connection) as queries:
        warnings.simplefilter("always")
        response = cls.as_view()(rf.get("/?page=2" if per_page else "/"))
        rows = list(response.context_data["object_list"])
    # the figures the view batches (those of the rows' model), then the others it shows
    read = {m: [n for n in (cls.batched_figures or names) if hasattr(m, n)] for m, names in SHOWN.items()}
    with CaptureQueriesContext(connection) as reading:
        shown = {(type(r).__name__, r.pk, n): str(getattr(r, n)) for r in rows if hasattr(r, "pk")
                 for n in read[type(r)]}
    shown.update({(type(r).__name__, r.pk, n): str(getattr(r, n)) for r in rows if hasattr(r, "pk")
                  for n in SHOWN[type(r)]})
    return rows, len(queries), len(reading), shown, [str(w.message) for w in caught
                                                    if issubclass(w.category, FiguresNotBatchedWarning)]


@pytest.mark.parametrize("case", list(VIEWS))
def test_the_list_mixin_batches_whatever_get_queryset_returns(db, rf, case):
    cls, model, batched, warned = VIEWS[case]
    shops.load(40)
    # a generator cannot be paginated: it is the whole list
    paginated = "generator" not in case
    counts = []
    for per_page in ([4, 8] if paginated else [None]):
        rows, queries, reading, shown, caught = request(rf, cls, per_page)
        if model is not None:
            assert {type(r) for r in rows} == {model}
            assert len(rows) == (per_page or model.objects.count())
            # the same figures as each instance computes alone
            alone = {(model.__name__, r.pk, n): str(getattr(model.objects.get(pk=r.pk), n))
                     for r in rows for n in SHOWN[model]}
            assert shown == alone
        if batched:
            assert reading == 0, case  # every shown figure came with the batch
        elif model is not None:
            assert reading > 20, case  # each figure ran its own queries
        counts.append(queries)
        if warned:
            assert len(caught) <= 1 and all(warned in text for text in caught), caught
        else:
            assert caught == []
    if batched and paginated:
        assert counts[0] == counts[1] and counts[0] <= 20, counts  # independent of the rows on the page


def test_each_cause_is_warned_of_once(db, rf):
    cls = view("ValuesOnce", lambda self: Venta.objects.order_by("id").values("id"))
    shops.load(8)
    first = request(rf, cls, 4)[-1]
    second = request(rf, cls, 4)[-1]
    assert len(first) == 1 and first[0].startswith("test_views.ValuesOnce: ")
    assert second == []


def test_none_turns_the_batch_off(db, rf):
    cls = view("Off", by_id(Venta), get_batched_figures=lambda self: None)
    shops.load(8)
    rows, _, reading, _, caught = request(rf, cls, 4)
    assert len(rows) == 4 and reading > 20 and caught == []


def test_the_sale_page_shows_money_with_two_places(db, client):
    import re
    from decimal import Decimal as D

    shops.load(8)
    for sale in Venta.objects.order_by("id"):
        page = client.get(f"/ventas/{sale.pk}/").content.decode()
        shown = dict(re.findall(r'data-money="(\w+)">([^<]*)<', page))
        assert {"total_sd", "total_cd", "pagado", "pagado_mc", "resta", "resta_mc"} <= set(shown)
        assert "resta_f" not in shown  # texts are not numbers
        # two places whatever the database gave: 482.2 and 23.6100000000000 on SQLite
        assert shown == {n: f"{D(str(getattr(sale, n))).quantize(D('0.01')):f}" for n in shown}, sale.pk


# --- async views (the example's /async/ pages, as uvicorn serves them) ------------


def test_the_async_pages_show_the_figures_of_the_sync_ones(db, client):
    from asgiref.sync import async_to_sync
    from django.test import AsyncClient

    from test_pages import Figures

    shops.load(8)

    def figures_of(body):
        parser = Figures()
        parser.feed(body)
        return parser.rows

    for kind in ["ventas", "compras", "clientes"]:
        with CaptureQueriesContext(connection) as queries:
            response = async_to_sync(AsyncClient().get)(f"/async/{kind}/")
        assert response.status_code == 200
        shown = figures_of(response.content.decode())
        assert shown and shown == figures_of(client.get(f"/{kind}/").content.decode()), kind
        assert len(queries) <= 25, kind  # the batch, not a figure's queries per row


def test_an_awaited_figure_and_what_an_async_view_may_read(db):
    from asgiref.sync import async_to_sync
    from django.core.exceptions import SynchronousOnlyOperation
    from django.test import AsyncClient

    from models_control_django import afigure, aprefetch_figures

    shops.load(8)
    for sale in Venta.objects.order_by("id"):
        got = async_to_sync(AsyncClient().get)(f"/async/ventas/{sale.pk}/resta_f/").json()
        assert got == {"id": sale.pk, "figure": "resta_f", "value": str(sale.resta_f)}

    async def reads():
        sale = await Venta.objects.order_by("id").afirst()
        try:
            sale.resta  # not computed: its queries may not run on the event loop
        except SynchronousOnlyOperation:
            refused = True
        else:
            refused = False
        awaited = await afigure(sale, "resta")
        kept = "resta" in sale.__dict__
        other = await Venta.objects.order_by("id").afirst()
        await aprefetch_figures([other], "resta_f")
        return refused, awaited, kept, other.resta_f, other.numero  # prefetched figures and fields: in memory

    refused, awaited, kept, text, numero = async_to_sync(reads)()
    first = Venta.objects.order_by("id").first()
    assert refused and kept and (awaited, text, numero) == (first.resta, first.resta_f, first.numero)
    with pytest.raises(TypeError):
        async_to_sync(afigure)(first, 1)
