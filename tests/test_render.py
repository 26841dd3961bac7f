"""The list pages render their rows in Python (inventarios' figure_rows tag):
each page must be byte for byte what the template language gives for the
same context, with the list template as it was before the tag, kept under
tests/reference_templates as the reference."""

import decimal
from pathlib import Path

import pytest
from django.conf import settings
from django.template.backends.django import DjangoTemplates
from django.test import override_settings

import languages
import shops
from inventarios import figures, sample
from inventarios.models import Cliente, Compra, Empresa, Venta

REFERENCE = "inventarios_reference/list.html"
PAGE = "inventarios/list.html"
PAGES = ["/ventas/", "/compras/", "/clientes/"]


def engine(autoescape=True):
    """Django's plain template path, as the site configures it, that also
    finds the reference template."""
    options = dict(settings.TEMPLATES[0]["OPTIONS"], autoescape=autoescape)
    return DjangoTemplates({"NAME": f"reference-{autoescape}", "APP_DIRS": True, "OPTIONS": options,
                            "DIRS": [Path(__file__).parent / "reference_templates"]})


def marked_up():
    """The sample shop and rows whose labels need escaping, with keys of
    several digits (grouped when the site groups thousands), and currency
    symbols that do too, so the balance texts do."""
    sample.load()
    Empresa.objects.update(simbolo="<b>&", moneda_cambio='"U\' ')
    Venta.objects.create(id=123_456, numero='V-<b>&"\'x', cedula="V-<1>")
    Compra.objects.create(id=98_765, numero="C-&amp;<i>", proveedor="P", total_cd="10.50")
    Cliente.objects.create(id=4_321, cedula="V-<1>", nombre='Ana & "Bob" <script>')


# shop -> how it is made
SHOPS = {
    "empty": lambda: None,
    "sample": sample.load,
    "generated 8": lambda: shops.load(8),
    "generated 120": lambda: shops.load(120),
    "generated 500": lambda: shops.load(500),
    "marked up": marked_up,
}
# settings that change how a value is written -> (settings, the marked-up sale's key as written)
FORMATS = {
    "site": ({}, "123456"),
    "thousands grouped": ({"USE_THOUSAND_SEPARATOR": True}, "123,456"),
    "grouped, German": ({"USE_THOUSAND_SEPARATOR": True, "LANGUAGE_CODE": "de"}, "123.456"),
}


# each figure on its own queries: not for 500 rows (minutes, and the same template)
QUERIES = [(shop, query) for shop in SHOPS for query in ("", "?batch=0")
           if not (query and shop == "generated 500")]


@pytest.mark.parametrize("formats", FORMATS.values(), ids=FORMATS.keys())
@pytest.mark.parametrize("shop,query", QUERIES,
                         ids=[f"{shop}, {'per instance' if query else 'batched'}" for shop, query in QUERIES])
@pytest.mark.parametrize("url", PAGES)
def test_list_pages_are_the_reference_rendering_byte_for_byte(client, db, url, shop, query, formats):
    make = SHOPS[shop]
    make()
    formats, key = formats
    with override_settings(**formats):
        response = client.get(url + query)
        assert response.status_code == 200
        want = engine().get_template(REFERENCE).render(response.context_data, response.wsgi_request)
    page = response.content.decode()
    assert page == want
    # the rows are there, not an empty page that matches an empty reference
    assert page.count("<tr data-id=") == len(response.context_data["rows"])
    if make is marked_up and url == "/ventas/":
        assert f'<tr data-id="{key}">' in page and "V-&lt;b&gt;&amp;&quot;&#x27;x" in page


@pytest.mark.parametrize("url", PAGES)
def test_with_autoescape_off_the_rows_are_written_as_the_template_writes_them(client, db, url):
    marked_up()
    response = client.get(url)
    off = engine(autoescape=False)
    context, request = response.context_data, response.wsgi_request
    page = off.get_template(PAGE).render(context, request)
    assert page == off.get_template(REFERENCE).render(context, request)
    assert "<script>" in page or "<b>" in page or "<i>" in page
    assert page != response.content.decode()


def test_the_reference_template_is_the_list_page_without_the_tag(db):
    # The two differ only in how the body rows are written.
    page = engine().get_template(PAGE).template.source
    reference = engine().get_template(REFERENCE).template.source
    assert "{% figure_rows" in page and "figure_rows" not in reference
    head = page.split("<tbody>")[0].replace("{% load figure_rows %}\n", "")
    assert head == reference.split("<tbody>")[0]
    assert page.split("</tbody>")[1] == reference.split("</tbody>")[1]


@pytest.mark.parametrize("settings_", [{}, {"ajustar_deuda": False}], ids=["sample", "debt in local currency"])
def test_every_figure_cell_shows_its_value_once(client, db, settings_):
    sample.load()
    Empresa.objects.update(**settings_)
    response = client.get("/ventas/")
    page = response.content.decode()
    for obj, cells in response.context_data["rows"]:
        for cell in cells:
            kind = "text" if cell.kind == "str" else "num"
            assert f'<td data-figure="{cell.name}" title="{cell.kind}" class="{kind}">{cell.text}</td>' in page
        assert f'<tr data-id="{obj.pk}">\n      <th><a href="/ventas/{obj.pk}/">{obj}</a></th>' in page


@pytest.mark.parametrize("query", ["", "?batch=0"], ids=["batched", "per instance"])
@pytest.mark.parametrize("url", PAGES)
def test_the_rows_of_a_page_are_each_objects_cells(client, db, url, query):
    # The page keeps its texts flat; read as pairs they are cells() of each object.
    shops.load(12)
    rows = client.get(url + query).context_data["rows"]
    shown = figures.SALE if url == "/ventas/" else figures.PURCHASE if url == "/compras/" else figures.CLIENT
    assert len(rows) == len(rows.objects) >= 5 and bool(rows)
    assert list(rows) == [(obj, figures.cells(obj, shown)) for obj in rows.objects]
    assert list(rows) == list(rows)  # read again, the same


def test_rows_of_no_figures_and_of_no_objects(db):
    sample.load()
    sales = list(Venta.objects.order_by("id"))
    assert list(figures.Rows(sales, [])) == [(v, []) for v in sales]
    one = figures.SALE[:1]
    assert list(figures.Rows(sales, one)) == [(v, figures.cells(v, one)) for v in sales]
    empty = figures.Rows([], figures.SALE)
    assert not empty and list(empty) == []


@pytest.mark.parametrize("site_language", languages.STATES)
@pytest.mark.parametrize("url,per_row", [("/ventas/", 1), ("/compras/", 2), ("/clientes/", 4)])
def test_a_list_page_leaves_no_object_per_figure_for_the_cyclic_collector(client, db, url, per_row, site_language):
    # The test client's response is a cycle that keeps the page's context:
    # what a row adds there is its object alone (instance, state, dict),
    # not one object per figure.
    import gc

    found = {}
    with languages.active(site_language):
        for rows in (8, 40):
            shops.load(rows * per_row)
            client.get(url)  # what is made once per process
            gc.collect()
            gc.disable()
            gc.set_debug(gc.DEBUG_SAVEALL)
            try:
                assert client.get(url).status_code == 200
                gc.collect()
                # From 3.13 the collector tracks Decimals too: the figures' values
                # in the instances' dicts go with them, in no cycle of their own.
                found[rows] = sum(not isinstance(o, decimal.Decimal) for o in gc.garbage)
            finally:
                gc.set_debug(0)
                gc.garbage.clear()
                gc.enable()
    assert 0 < found[40] - found[8] <= 4 * 32
