"""The example's admin shows the module's figures: every column of the
sales, purchases and clients lists and every read-only figure of a change
page equals the module's method called directly."""

import re
from html.parser import HTMLParser
from unittest import mock

import pytest
from django.conf import settings
from django.contrib.admin.sites import site as admin_site
from django.test import override_settings

import shops
from inventarios import figures, sample
from inventarios.models import Cliente, Compra, Empresa, Venta
from test_pages import CLIENT, COMPANY, PURCHASE, SALE

# model, its calls by figure name, its figures in page order
MODELS = {"venta": (Venta, SALE, figures.SALE), "compra": (Compra, PURCHASE, figures.PURCHASE),
          "cliente": (Cliente, CLIENT, figures.CLIENT)}
# the figures a list must show at least: totals, payments, balances and their texts
MAIN = {"venta": {"total_cd", "total_mc", "pagado", "pagado_mc", "resta", "resta_mc", "resta_f"},
        "compra": {"total_cd", "total_mc", "pagado", "pagado_mc", "resta", "resta_f"},
        "cliente": set(CLIENT)}


def classes(attrs):
    return (dict(attrs).get("class") or "").split()


class Changelist(HTMLParser):
    """{pk: {column: text}} from the result rows, the pk taken from the
    row's action checkbox; and {column: heading text}."""

    def __init__(self):
        super().__init__()
        self.rows, self.headings = {}, {}
        self.row = self.cell = self.heading = None

    def handle_starttag(self, tag, attrs):
        names = classes(attrs)
        if tag == "tr":
            self.row = None
        elif tag == "input" and dict(attrs).get("name") == "_selected_action":
            self.row = self.rows.setdefault(int(dict(attrs)["value"]), {})
        elif tag in ("td", "th"):
            field = next((c[len("field-"):] for c in names if c.startswith("field-")), None)
            column = next((c[len("column-"):] for c in names if c.startswith("column-")), None)
            if field and self.row is not None:
                self.cell = field
                self.row[field] = ""
            elif column:
                self.heading = column
                self.headings[column] = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.cell = self.heading = None

    def handle_data(self, data):
        if self.cell:
            self.row[self.cell] += data
        elif self.heading:
            self.headings[self.heading] += data.strip()


class ChangeForm(HTMLParser):
    """{field: (label, text)} of the read-only fields of a change page:
    the div.readonly inside each form row marked field-<name>."""

    def __init__(self):
        super().__init__()
        self.found, self.stack, self.readonly = {}, [], set()
        self.label = self.value = None

    def handle_starttag(self, tag, attrs):
        names = classes(attrs)
        field = next((c[len("field-"):] for c in names if c.startswith("field-")), None)
        self.stack.append((tag, field))
        current = next((f for _, f in reversed(self.stack) if f), None)
        if tag == "label" and current:
            self.label = current
            self.found[current] = ["", ""]
        if tag == "div" and "readonly" in names and current:
            self.value = (current, len(self.stack))
            self.found.setdefault(current, ["", ""])[1] = ""
            self.readonly.add(current)

    def handle_endtag(self, tag):
        if self.value and len(self.stack) == self.value[1] and tag == "div":
            self.value = None
        if tag == "label":
            self.label = None
        while self.stack:
            if self.stack.pop()[0] == tag:
                break

    def handle_data(self, data):
        if self.label:
            self.found[self.label][0] += data
        if self.value:
            self.found[self.value[0]][1] += data


def changelist_of(response):
    assert response.status_code == 200
    parser = Changelist()
    parser.feed(response.content.decode())
    return parser


def change_form_of(response):
    """{read-only field: (label, text)}"""
    assert response.status_code == 200
    parser = ChangeForm()
    parser.feed(response.content.decode())
    return {name: (label.strip().rstrip(":"), text.strip()) for name, (label, text) in parser.found.items()
            if name in parser.readonly}


@pytest.fixture
def shop(db):
    return sample.load()


@pytest.mark.parametrize("settings", COMPANY.values(), ids=COMPANY.keys())
@pytest.mark.parametrize("name", MODELS)
def test_changelists_show_the_figures_of_every_row(boss_client, shop, settings, name):
    model, calls, _ = MODELS[name]
    Empresa.objects.update(**settings)
    shown = changelist_of(boss_client.get(f"/admin/inventarios/{name}/"))
    columns = admin_site._registry[model].list_display
    figures_shown = [c for c in columns if c in calls]
    assert MAIN[name] <= set(figures_shown)
    objects = list(model.objects.all())
    assert set(shown.rows) == {obj.pk for obj in objects}
    for obj in objects:
        row = shown.rows[obj.pk]
        assert list(row) == list(columns), f"columns of {obj}"
        want = {c: str(calls[c][2](obj)) for c in figures_shown}
        assert {c: row[c] for c in figures_shown} == want, f"row {obj}"
        assert row[columns[0]] == str(getattr(obj, columns[0]))


@pytest.mark.parametrize("name", MODELS)
def test_figure_columns_have_their_spanish_headings(boss_client, shop, name):
    model, calls, shown_figures = MODELS[name]
    headings = changelist_of(boss_client.get(f"/admin/inventarios/{name}/")).headings
    labels = {f.name: f.label for f in shown_figures}
    for column in admin_site._registry[model].list_display:
        if column in labels and column not in {f.name for f in model._meta.get_fields()}:
            assert headings[column] == labels[column]


@pytest.mark.parametrize("settings", [COMPANY["sample"], COMPANY["debt in local currency"]],
                         ids=["sample", "debt in local currency"])
@pytest.mark.parametrize("name", MODELS)
def test_change_pages_show_every_figure_read_only(boss_client, shop, settings, name):
    model, calls, shown_figures = MODELS[name]
    Empresa.objects.update(**settings)
    stored = {f.name for f in model._meta.get_fields()}
    computed = [f for f in shown_figures if f.name not in stored]
    first = admin_site._registry[model].list_display[0]
    for obj in model.objects.all():
        response = boss_client.get(f"/admin/inventarios/{name}/{obj.pk}/change/")
        form = change_form_of(response)
        assert form == {f.name: (f.label, str(calls[f.name][2](obj))) for f in computed}, str(obj)
        # the stored fields stay editable
        assert f'name="{first}"' in response.content.decode()


def test_a_sale_edited_in_the_admin_shows_its_new_figures(boss_client, shop):
    sale = shop["ventas"]["V-0003"]
    url = f"/admin/inventarios/venta/{sale.pk}/change/"
    before = change_form_of(boss_client.get(url))
    data = {f.name: f.value_from_object(sale) for f in Venta._meta.concrete_fields if f.name != "id"}
    data = {k: ("" if v is None else v) for k, v in data.items()}
    data["desc"] = "10.00"
    response = boss_client.post(url, data)
    assert response.status_code == 302, response.content.decode()[:2000]
    after = change_form_of(boss_client.get(url))
    fresh = Venta.objects.get(pk=sale.pk)
    assert after["total_cd_sin_ret"][1] == str(SALE["total_cd_sin_ret"][2](fresh)) != before["total_cd_sin_ret"][1]
    assert after["resta_f"][1] == str(SALE["resta_f"][2](fresh))


@pytest.mark.parametrize("url", ["/admin/", "/admin/inventarios/venta/", "/admin/inventarios/venta/1/change/"])
def test_the_admin_asks_for_a_login(client, shop, url):
    response = client.get(url)
    assert response.status_code == 302
    assert response["Location"].startswith("/admin/login/")


# What the checks name fails on the page: the changelist raises what the check says.
PAGE_FAULTS = {
    "list_figures naming no figure": ("list_figures", ["resta_ff"], ValueError, "models_control.E030"),
    "list_display naming a module method": (
        "list_display", ["numero", "_get_pagado_exacto_mc"], TypeError, "models_control.E031"),
}


@pytest.mark.parametrize("fault", PAGE_FAULTS)
def test_what_the_checks_name_fails_on_the_changelist(boss_client, shop, monkeypatch, fault):
    from models_control_django.checks import page_messages

    option, value, error, check = PAGE_FAULTS[fault]
    model_admin = admin_site._registry[Venta]
    assert page_messages([(Venta, model_admin)], []) == []
    monkeypatch.setattr(model_admin, option, value)
    assert [m.id for m in page_messages([(Venta, model_admin)], [])] == [check]
    with pytest.raises(error):
        boss_client.get("/admin/inventarios/venta/")


# The figure columns are written by the companion's figure_result_list tag;
# each changelist must be byte for byte what the admin's own cells give.
CSRF = re.compile(r'name="csrfmiddlewaretoken" value="[^"]*"')
# shop -> how it is made
LIST_SHOPS = {
    "sample": sample.load,
    "generated 120, two pages": lambda: shops.load(120),
    "marked up": lambda: (sample.load(), Empresa.objects.update(simbolo="<b>&", moneda_cambio='"U\' '),
                          Cliente.objects.create(id=4_321, cedula="V-<1>", nombre='Ana & "Bob" <i>')),
}
# query of the changelist -> (settings it runs under, admin options)
LIST_QUERIES = {
    "": ({}, {}),
    "?o=-4": ({}, {}),
    "?q=-": ({}, {}),
    "?p=2": ({}, {"list_per_page": 3}),
    "?all=": ({"USE_THOUSAND_SEPARATOR": True}, {"list_per_page": 3}),
    "?o=5.-2": ({"USE_THOUSAND_SEPARATOR": True, "LANGUAGE_CODE": "de"}, {}),
}


def own_cells(model, client, url):
    """The changelist with every cell the admin's own."""
    with mock.patch.object(admin_site._registry[model], "list_figure_rows", False):
        response = client.get(url)
    assert response.status_code == 200
    assert isinstance(response.template_name, list)
    return CSRF.sub("", response.content.decode())


@pytest.mark.parametrize("batched", [True, False], ids=["batched", "per instance"])
@pytest.mark.parametrize("query", LIST_QUERIES, ids=[q or "first page" for q in LIST_QUERIES])
@pytest.mark.parametrize("make", LIST_SHOPS.values(), ids=LIST_SHOPS.keys())
@pytest.mark.parametrize("name", MODELS)
def test_changelists_with_figure_rows_are_the_admins_own_byte_for_byte(boss_client, db, name, make, query,
                                                                        batched):
    model = MODELS[name][0]
    make()
    url = f"/admin/inventarios/{name}/{query}"
    formats, options = LIST_QUERIES[query]
    options = dict(options, list_figures=batched)
    with override_settings(**formats), mock.patch.multiple(admin_site._registry[model], **options):
        response = boss_client.get(url)
        assert response.status_code == 200
        # the tag wrote the rows: the template is the one the mixin made
        assert not isinstance(response.template_name, list)
        page = CSRF.sub("", response.content.decode())
        assert page == own_cells(model, boss_client, url)
    assert len(changelist_of(response).rows) == len(response.context_data["cl"].result_list) > 0


# list_display -> another order of it, or other columns
COLUMNS = {
    "figures before fields": lambda shown: [shown[0], *reversed(shown[1:])],
    "a figure first, linked": lambda shown: [shown[-1], *shown[:-1]],
    "a method and a lambda": lambda shown: [*shown[:2], "__str__", lambda obj: f"<{obj.pk}>", *shown[2:]],
}


@pytest.mark.parametrize("columns", COLUMNS.values(), ids=COLUMNS.keys())
@pytest.mark.parametrize("name", MODELS)
def test_changelists_with_figure_rows_keep_any_order_of_columns(boss_client, db, name, columns):
    model = MODELS[name][0]
    model_admin = admin_site._registry[model]
    sample.load()
    url = f"/admin/inventarios/{name}/"
    with mock.patch.object(model_admin, "list_display", columns(list(model_admin.list_display))):
        response = boss_client.get(url)
        assert response.status_code == 200
        assert CSRF.sub("", response.content.decode()) == own_cells(model, boss_client, url)


OWN_RESULTS = ("{% for result in results %}<p>{% for item in result %}[{{ item }}]{% endfor %}</p>"
               "{% endfor %}")
OWN_CHANGE_LIST = ('{% extends "admin/change_list.html" %}{% load admin_list %}'
                   '{% block result_list %}<p id="own">{% result_list cl %}{% endblock %}')
# where the mixin leaves the rows to the admin -> (admin options, template of the project's own)
STEP_ASIDE = {
    "list_editable": ({"list_editable": ["cedula"]}, None),
    "rows off": ({"list_figure_rows": False}, None),
    "own changelist template": ({}, ("change_list.html", OWN_CHANGE_LIST)),
    "own results template": ({}, ("change_list_results.html", OWN_RESULTS)),
}


@pytest.mark.parametrize("how", STEP_ASIDE.values(), ids=STEP_ASIDE.keys())
def test_the_admins_own_cells_where_figure_rows_step_aside(boss_client, db, tmp_path, how):
    sample.load()
    options, own = how
    if own:
        path = tmp_path / "admin" / "inventarios" / "venta" / own[0]
        path.parent.mkdir(parents=True)
        path.write_text(own[1])
    model_admin = admin_site._registry[Venta]
    with mock.patch.multiple(model_admin, **(options or {"list_figure_rows": True})), \
            override_settings(TEMPLATES=[dict(settings.TEMPLATES[0], DIRS=[tmp_path])]):
        response = boss_client.get("/admin/inventarios/venta/")
        assert response.status_code == 200
        own_page = own_cells(Venta, boss_client, "/admin/inventarios/venta/")
    page = response.content.decode()
    sales = list(Venta.objects.all())
    if own and own[0] == "change_list_results.html":
        # the project's template steps through each cell of a row: the checkbox and list_display
        assert page.count("<p>[") == len(sales)
        assert page.count("][") == len(sales) * len(model_admin.list_display)
        return
    assert CSRF.sub("", page) == own_page
    # a project's own changelist is left as it is, not swapped for the mixin's copy
    assert isinstance(response.template_name, list) or not own
    assert ('<p id="own">' in page) == bool(own)
    assert ('name="form-0-cedula"' in page) == ("list_editable" in options)
    shown = changelist_of(response).rows
    for obj in sales:
        assert shown[obj.pk]["resta_f"] == str(SALE["resta_f"][2](obj))
        assert shown[obj.pk]["total_mc"] == str(SALE["total_mc"][2](obj))
