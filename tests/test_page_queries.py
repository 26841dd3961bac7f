"""How many queries each page of the example site and its admin runs on the
sample shop: the list pages batched (the example), each figure on its own
with the example's cached figures (?batch=0, list_figures off), and with the
figures as plain properties (plain_wiring); that all show the same figures;
and that a batched list runs as many queries for 500 sales as for 8.

A figure reads other figures through the instance, so plain properties
query the same lines and payments again for every figure that reads them;
cached, each figure of an instance is computed once per page; batched, each
kind of query runs once for the whole page. The counts are the same on
SQLite and PostgreSQL: the module sends the same queries to both. Each page
is rendered once before it is counted, as on a running server (the admin
looks up a content type once per process)."""

from typing import NamedTuple

import pytest
from django.db import connection, reset_queries
from django.test.utils import CaptureQueriesContext

import plain_wiring
import shops
from inventarios import admin as shop_admin
from inventarios import models, sample
from test_admin import change_form_of, changelist_of
from test_pages import figures_of


class Wiring(NamedTuple):
    name: str
    admin: str  # the admin site's URL prefix of the models
    query: str  # added to the site's list pages
    venta: type
    compra: type
    cliente: type


BATCHED = Wiring("batched", "/admin/inventarios/", "", models.Venta, models.Compra, models.Cliente)
CACHED = Wiring("cached", "/admin/inventarios/", "?batch=0", models.Venta, models.Compra, models.Cliente)
PLAIN = Wiring("plain", "/admin/inventarios/plain", "", plain_wiring.PlainVenta, plain_wiring.PlainCompra,
               plain_wiring.PlainCliente)
WIRINGS = (BATCHED, CACHED, PLAIN)

# page: (batched, cached, plain) queries. The site's batched sales list hands
# the page's own sales to the figure that reads a sale by its id, instead of
# fetching them again (the admin's list batches rows it did not load itself).
# Each batch that groups by the sales' cedula column reads its collation
# from the database's catalog once (the batch's gate), before grouping by it:
# the clients lists run one per batch, their "who owes" passes included.
QUERIES = {
    "company": (4, 4, 4),
    # The clients list and the admin lists add a pass over the whole list for
    # their totals and "who owes" (models_control_django.lists); the site's
    # sales list shows that whole list, so its totals add up the page's rows.
    "sales": (17, 240, 708),
    "purchases": (6, 33, 47),
    "clients": (35, 155, 471),
    "admin sales": (25, 151, 366),
    "admin purchases": (10, 37, 51),
    "admin clients": (28, 148, 382),
}
# The clients page's "who owes" list streams its rows with iterator(), which
# PostgreSQL runs through server-side cursors: one statement more there.
POSTGRESQL_MORE = {"clients": 1}
LISTS = ["sales", "purchases", "clients", "admin sales", "admin purchases", "admin clients"]
# sale: (its page cached, plain; its admin change page cached, plain). The
# site's page looks up the client of a sale that has one (not V-0007, V-0008).
SALE_QUERIES = {
    "V-0001": (34, 76, 33, 75),
    "V-0002": (34, 76, 33, 75),
    "V-0003": (34, 76, 33, 75),
    "V-0004": (33, 75, 32, 74),
    "V-0005": (34, 76, 33, 75),
    "V-0006": (34, 76, 33, 75),
    "V-0007": (33, 86, 33, 86),
    "V-0008": (33, 75, 33, 75),
}


def url(page, wiring):
    q = wiring.query
    return {
        "company": "/", "sales": f"/ventas/{q}", "purchases": f"/compras/{q}", "clients": f"/clientes/{q}",
        "admin sales": f"{wiring.admin}venta/", "admin purchases": f"{wiring.admin}compra/",
        "admin clients": f"{wiring.admin}cliente/",
    }[page]


def counted(client, path):
    """The response to path and the number of queries it ran."""
    assert client.get(path).status_code == 200
    # the query log keeps 9000 entries: start each count with an empty one
    reset_queries()
    with CaptureQueriesContext(connection) as queries:
        response = client.get(path)
    assert response.status_code == 200
    return response, len(queries.captured_queries)


@pytest.fixture
def shop(db):
    return sample.load()


def use(wiring, monkeypatch, settings):
    if wiring is PLAIN:
        plain_wiring.use_plain_views(monkeypatch, settings)
    if wiring is CACHED:
        for model_admin in (shop_admin.VentaAdmin, shop_admin.CompraAdmin, shop_admin.ClienteAdmin):
            monkeypatch.setattr(model_admin, "list_figures", False)
    return wiring


@pytest.fixture(params=WIRINGS, ids=[w.name for w in WIRINGS])
def wiring(request, monkeypatch, settings):
    return use(request.param, monkeypatch, settings)


def cell(wiring):
    return WIRINGS.index(wiring)


@pytest.mark.parametrize("page", QUERIES)
def test_queries_of_each_page(boss_client, shop, wiring, page):
    _, n = counted(boss_client, url(page, wiring))
    assert n == QUERIES[page][cell(wiring)] + POSTGRESQL_MORE.get(page, 0) * (connection.vendor == "postgresql")


# A sale's own page is not a list: nothing is batched there.
@pytest.mark.parametrize("wiring", [CACHED, PLAIN], ids=["cached", "plain"], indirect=True)
def test_queries_of_each_sale_page(boss_client, shop, wiring):
    found = {}
    for numero, sale in shop["ventas"].items():
        _, page = counted(boss_client, f"/ventas/{sale.pk}/")
        _, change = counted(boss_client, f"{wiring.admin}venta/{sale.pk}/change/")
        found[numero] = (page, change)
    i = cell(wiring) - 1
    assert found == {numero: (n[i], n[2 + i]) for numero, n in SALE_QUERIES.items()}


def shown(client, wiring, sales):
    """Every figure text on every page of one wiring."""
    pages = {page: figures_of(client.get(url(page, wiring))) for page in ("sales", "purchases", "clients")}
    for page in ("admin sales", "admin purchases", "admin clients"):
        pages[page] = changelist_of(client.get(url(page, wiring))).rows
    for sale in sales:
        pages[f"sale {sale.numero}"] = figures_of(client.get(f"/ventas/{sale.pk}/"))
        pages[f"change {sale.numero}"] = change_form_of(client.get(f"{wiring.admin}venta/{sale.pk}/change/"))
    return pages


def test_every_wiring_shows_the_same_figures(boss_client, shop, monkeypatch, settings):
    sales = list(shop["ventas"].values())
    batched = shown(boss_client, BATCHED, sales)
    assert all(batched.values())
    for wiring in (CACHED, PLAIN):
        with monkeypatch.context() as patch:
            assert shown(boss_client, use(wiring, patch, settings), sales) == batched, wiring.name


def test_a_batched_list_runs_as_many_queries_for_500_sales_as_for_8(boss_client, db):
    counts = {}
    for n in (8, 500):
        shop = shops.load(n)
        assert len(shop["ventas"]) == n
        counts[n] = {page: counted(boss_client, url(page, BATCHED))[1] for page in LISTS}
    assert counts[8] == counts[500]
    # and far fewer than one figure at a time on the generated shop of 8
    assert counts[8]["sales"] <= 30 and counts[8]["clients"] <= 36 and counts[8]["purchases"] <= 10
