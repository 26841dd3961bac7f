"""The example site's pages show the module's figures.

Every expected value is computed here by calling the module's methods
directly with the model classes they need, so a page that shows a stale
figure, a miswired property or a figure of another row fails."""

from html.parser import HTMLParser

import pytest

import models_control as mc
from inventarios import sample
from inventarios.conf import Conf
from inventarios.models import (
    Cliente,
    Compra,
    DetallePago,
    DetallePagoCompra,
    DetalleVenta,
    Empresa,
    Tipo_Pago,
    Venta,
)

vf, vp, cp, kp = mc.venta_func, mc.venta_property, mc.compra_property, mc.cliente_property

# page column -> (class, method, the call with the host's classes)
SALE = {
    "total_sd": ("venta_property", "_get_total", lambda s: vp._get_total(s)),
    "total_sd_nota": ("venta_property", "_get_total_nota", lambda s: vp._get_total_nota(s)),
    "total_cd_sin_ret": ("venta_property", "_get_total_desc", lambda s: vp._get_total_desc(s)),
    "total_cd_sin_ret_nota": ("venta_property", "_get_total_desc_nota", lambda s: vp._get_total_desc_nota(s)),
    # The demo shop withholds nothing: the total to collect is the discounted one.
    "total_cd": ("venta_property", "_get_total_desc", lambda s: vp._get_total_desc(s)),
    "total_mc": ("venta_property", "_get_total_mc", lambda s: vp._get_total_mc(s, Tipo_Pago, DetalleVenta)),
    "anulada": ("venta_func", "_mm", lambda s: vf._mm(s, Venta)),
    "exento": ("venta_property", "_get_exento", lambda s: vp._get_exento(s)),
    "exento_fact": ("venta_property", "_get_exento_fact", lambda s: vp._get_exento_fact(s, Venta)),
    "exento_fact_mc": ("venta_property", "_get_exento_fact_mc", lambda s: vp._get_exento_fact_mc(s, Venta)),
    "stotal_sd": ("venta_property", "_get_stotal_sd", lambda s: vp._get_stotal_sd(s)),
    "stotal_cd": ("venta_property", "_get_stotal_cd", lambda s: vp._get_stotal_cd(s)),
    "stotal_base_imp": ("venta_property", "_get_stotal_base_imp", lambda s: vp._get_stotal_base_imp(s)),
    "no_gravadas": ("venta_property", "_get_no_gravadas", lambda s: vp._get_no_gravadas(s)),
    "monto_iva": ("venta_property", "_get_iva", lambda s: vp._get_iva(s)),
    "pagado": ("venta_property", "_get_pagado", lambda s: vp._get_pagado(s, DetallePago)),
    "pagado_mc": ("venta_property", "_get_pagado_mc", lambda s: vp._get_pagado_mc(s, DetallePago)),
    "pagado_exacto_mc": ("venta_property", "_get_pagado_exacto_mc",
                         lambda s: vp._get_pagado_exacto_mc(s, DetallePago)),
    "resta": ("venta_property", "_get_resta", lambda s: vp._get_resta(s, Conf, Empresa, DetallePago)),
    "resta_mc": ("venta_property", "_get_resta_mc", lambda s: vp._get_resta_mc(s, Conf, Empresa, DetallePago)),
    "resta_f": ("venta_property", "_get_resta_f", lambda s: vp._get_resta_f(s, Conf, Empresa, DetallePago)),
    "deuda": ("venta_property", "_get_resta", lambda s: vp._get_resta(s, Conf, Empresa, DetallePago)),
    "deuda_mc": ("venta_property", "_get_resta_mc", lambda s: vp._get_resta_mc(s, Conf, Empresa, DetallePago)),
}
PURCHASE = {
    "total_cd": (None, None, lambda c: c.total_cd),  # a stored field, not a figure
    "total_mc": ("compra_property", "_get_total_mc", lambda c: cp._get_total_mc(c)),
    "pagado": ("compra_property", "_get_pagado", lambda c: cp._get_pagado(c, DetallePagoCompra)),
    "pagado_mc": ("compra_property", "_get_pagado_mc", lambda c: cp._get_pagado_mc(c, DetallePagoCompra)),
    "resta": ("compra_property", "_get_resta", lambda c: cp._get_resta(c, Empresa, DetallePagoCompra)),
    "resta_f": ("compra_property", "_get_resta_f", lambda c: cp._get_resta_f(c, Conf, Empresa, DetallePagoCompra)),
}
CLIENT = {
    "ncompras": ("cliente_property", "_get_ncompras", lambda k: kp._get_ncompras(k, Venta)),
    "consumos_local": ("cliente_property", "_get_consumos_local", lambda k: kp._get_consumos_local(k, Venta)),
    "consumos_mc": ("cliente_property", "_get_consumos_mc", lambda k: kp._get_consumos_mc(k, Venta)),
    "consumos": ("cliente_property", "_get_consumos", lambda k: kp._get_consumos(k, Cliente, Empresa, Conf)),
    "deuda": ("cliente_property", "_get_deuda", lambda k: kp._get_deuda(k, Venta)),
    "deuda_mc": ("cliente_property", "_get_deuda_mc", lambda k: kp._get_deuda_mc(k, Venta)),
    "por_cancelar": ("cliente_property", "_get_por_cancelar",
                     lambda k: kp._get_por_cancelar(k, Cliente, Empresa, Conf)),
}
PAGES = [("/ventas/", Venta, SALE), ("/compras/", Compra, PURCHASE), ("/clientes/", Cliente, CLIENT)]

# Company settings that change which branch each text and balance takes.
COMPANY = {
    "sample": {},
    "debt in local currency": {"ajustar_deuda": False},
    "no exchange amounts": {"monto_equivalente_venta": False, "monto_equivalente_compra": False,
                            "precio_otra_moneda": False},
    "other symbol, no decimals": {"simbolo": "$", "moneda_cambio": "EUR ", "decimales_mc": 0,
                                  "valor_cambiario": "0"},
}


class Figures(HTMLParser):
    """Collects {row id: {figure: text}} from the cells marked data-figure,
    keyed by the data-id of the nearest enclosing element that has one."""

    def __init__(self):
        super().__init__()
        self.rows, self.ids, self.cell = {}, [], None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.ids.append((tag, attrs.get("data-id")))
        if "data-figure" in attrs:
            row = next(i for _, i in reversed(self.ids) if i is not None)
            self.cell = (int(row), attrs["data-figure"])
            self.rows.setdefault(int(row), {})[attrs["data-figure"]] = ""

    def handle_endtag(self, tag):
        while self.ids:
            if self.ids.pop()[0] == tag:
                break
        if tag == "td":
            self.cell = None

    def handle_data(self, data):
        if self.cell:
            row, name = self.cell
            self.rows[row][name] += data


def figures_of(response):
    assert response.status_code == 200
    parser = Figures()
    parser.feed(response.content.decode())
    return parser.rows


def expected(objects, calls):
    return {obj.pk: {name: str(call(obj)) for name, (_, _, call) in calls.items()} for obj in objects}


@pytest.fixture
def shop(db):
    return sample.load()


def test_the_pages_cover_every_method_of_the_module():
    shown = {(cls, name) for calls in (SALE, PURCHASE, CLIENT) for cls, name, _ in calls.values() if cls}
    built = {(cls, name) for cls in ("venta_func", "venta_property", "compra_property", "cliente_property")
             for name in vars(getattr(mc, cls)) if name.startswith("_get_") or name == "_mm"}
    assert len(built) == 32
    assert shown == built


@pytest.mark.parametrize("settings", COMPANY.values(), ids=COMPANY.keys())
@pytest.mark.parametrize("url,model,calls", PAGES, ids=[p[0].strip("/") for p in PAGES])
def test_list_pages_show_every_figure_of_every_row(client, shop, settings, url, model, calls):
    Empresa.objects.update(**settings)
    shown = figures_of(client.get(url))
    want = expected(model.objects.order_by("id"), calls)
    assert set(shown) == set(want)
    for pk in want:
        assert shown[pk] == want[pk], f"row {pk}"


def test_the_sale_list_holds_texts_of_every_form(client, shop):
    # The sample data is meant to show each text form: with and without the
    # exchange part, a negative balance and a fully paid one.
    texts = [row["resta_f"] for row in figures_of(client.get("/ventas/")).values()]
    assert any(t.endswith("(USD 0,00)") for t in texts)
    assert any("(" not in t and t.startswith("Bs -0,") for t in texts)
    assert any(t.startswith("Bs -") and "(USD -" in t for t in texts)
    assert all(isinstance(t, str) and t.startswith("Bs ") for t in texts)


@pytest.mark.parametrize("settings", [COMPANY["sample"], COMPANY["debt in local currency"]],
                         ids=["sample", "debt in local currency"])
def test_sale_page_shows_the_sale_its_lines_and_payments(client, shop, settings):
    Empresa.objects.update(**settings)
    for sale in Venta.objects.order_by("id"):
        response = client.get(f"/ventas/{sale.pk}/")
        shown = figures_of(response)
        assert shown == expected([sale], SALE)
        page = response.content.decode()
        assert page.count("<tr><td>") == sale.detalles.count() + sale.pagos.count()
        for line in sale.detalles.all():
            assert line.producto in page


def test_the_list_links_each_sale_to_its_page(client, shop):
    page = client.get("/ventas/").content.decode()
    for sale in Venta.objects.all():
        assert f'href="/ventas/{sale.pk}/"' in page


def test_unknown_sale_is_not_found(client, shop):
    missing = max(Venta.objects.values_list("id", flat=True)) + 1
    assert client.get(f"/ventas/{missing}/").status_code == 404


def test_figures_follow_the_data_at_each_request(client, shop):
    sale = shop["ventas"]["V-0003"]
    before = figures_of(client.get("/ventas/"))[sale.pk]
    DetallePago.objects.create(venta=sale, tipo_pago=shop["tipos_pago"][sample.BS],
                               monto="100.00", monto_moneda_cambio="2.00", pagovariante_mc="0.00")
    after = figures_of(client.get("/ventas/"))[sale.pk]
    assert after != before
    assert after == expected([sale], SALE)[sale.pk]


@pytest.mark.parametrize("url", ["/", "/ventas/", "/compras/", "/clientes/"])
def test_pages_render_on_an_empty_database(client, db, url):
    response = client.get(url)
    assert response.status_code == 200
    assert "load_sample" in response.content.decode()
