"""How many queries each page of the example site and its admin runs on the
sample shop, with the example's cached figures and with the figures as
plain properties (plain_wiring), and that both wirings show the same
figures.

A figure reads other figures through the instance, so plain properties
query the same lines and payments again for every figure that reads them;
cached, each figure of an instance is computed once per page. The counts
are the same on SQLite and PostgreSQL: the module sends the same queries to
both. Each page is rendered once before it is counted, as on a running
server (the admin looks up a content type once per process)."""

from typing import NamedTuple

import pytest
from django.db import connection, reset_queries
from django.test.utils import CaptureQueriesContext

import plain_wiring
from inventarios import models, sample
from test_admin import change_form_of, changelist_of
from test_pages import figures_of


class Wiring(NamedTuple):
    admin: str  # the admin site's URL prefix of the models
    venta: type
    compra: type
    cliente: type


CACHED = Wiring("/admin/inventarios/", models.Venta, models.Compra, models.Cliente)
PLAIN = Wiring("/admin/inventarios/plain", plain_wiring.PlainVenta, plain_wiring.PlainCompra,
               plain_wiring.PlainCliente)

# page: (cached, plain) queries
QUERIES = {
    "company": (4, 4),
    "sales": (240, 587),
    "purchases": (33, 47),
    "clients": (133, 269),
    "admin sales": (141, 244),
    "admin purchases": (37, 51),
    "admin clients": (137, 273),
}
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
    return {
        "company": "/", "sales": "/ventas/", "purchases": "/compras/", "clients": "/clientes/",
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


@pytest.fixture(params=["cached", "plain"])
def wiring(request, monkeypatch, settings):
    if request.param == "plain":
        plain_wiring.use_plain_views(monkeypatch, settings)
        return PLAIN
    return CACHED


def cell(wiring):
    return 0 if wiring is CACHED else 1


@pytest.mark.parametrize("page", QUERIES)
def test_queries_of_each_page(boss_client, shop, wiring, page):
    _, n = counted(boss_client, url(page, wiring))
    assert n == QUERIES[page][cell(wiring)]


def test_queries_of_each_sale_page(boss_client, shop, wiring):
    found = {}
    for numero, sale in shop["ventas"].items():
        _, page = counted(boss_client, f"/ventas/{sale.pk}/")
        _, change = counted(boss_client, f"{wiring.admin}venta/{sale.pk}/change/")
        found[numero] = (page, change)
    i = cell(wiring)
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


def test_both_wirings_show_the_same_figures(boss_client, shop, monkeypatch, settings):
    sales = list(shop["ventas"].values())
    cached = shown(boss_client, CACHED, sales)
    plain_wiring.use_plain_views(monkeypatch, settings)
    plain = shown(boss_client, PLAIN, sales)
    assert all(cached.values())
    assert cached == plain
