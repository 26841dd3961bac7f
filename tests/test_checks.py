"""The companion's system checks: each mistake of the host wiring, made once on a
small shop that is otherwise complete, gives exactly its message; the example
passes clean."""

import os
import subprocess
import sys
from functools import cached_property
from pathlib import Path

import pytest
from django.contrib.admin import ModelAdmin
from django.core import checks
from django.db import connection, models
from django.test.utils import isolate_apps
from django.utils.functional import cached_property as django_cached_property
from django.views.generic import ListView

from check_shops import DROP, build
from inventarios.conf import Conf
from models_control import compra_property, venta_func, venta_property
from models_control_django import checks as mcchecks
from models_control_django import figure
from models_control_django.admin import FiguresAdminMixin
from models_control_django.views import FiguresListMixin

EXAMPLE = Path(__file__).resolve().parent.parent / "example"
EXAMPLE_SERVERS = ("Cliente", "Venta", "Compra")  # the example's models that serve figures, in its order


@pytest.fixture
def registry():
    with isolate_apps("inventarios", "shop_checks") as apps:
        yield apps


def run(registry, made=None, databases=("default",), routers=(), admin=None, view=None):
    """The static checks of the isolated shop, and of a sales admin and list view
    with the given options when asked for."""
    messages = mcchecks.figure_messages(registry.get_models(), databases=databases, routers=routers)
    sale = (made or {}).get("Venta")
    admins = [(sale, type("VentaAdmin", (FiguresAdminMixin, ModelAdmin), admin)(sale, None))] if admin else []
    view = view(made) if callable(view) else view  # options that need the shop's models
    views = [type("SaleList", (FiguresListMixin, ListView), {"model": sale, **view})] if view else []
    return messages + mcchecks.page_messages(admins, views)


class ConfWithout:
    """A Conf lacking valor_cambio_mc."""

    simbol = staticmethod(lambda _="": "Bs ")
    decimales_mc = staticmethod(lambda _="": 2)
    valor_cobro_mc = staticmethod(lambda _="": 1)


def pagado_mc_plain(self):
    return self._get_pagado_mc(self.__class__.pagos.rel.related_model)


@cached_property
def resta_cached(self):
    return self._get_resta(Conf, None, None)


class ShopConf(Conf):
    """The host's own Conf, under its own name."""


class Router:
    def db_for_read(self, model, **hints):
        return None


LINE_TABLES = {"DetalleVenta": {"db_table": "inventarios_detalleventa"},
               "DetalleCompra": {"db_table": "inventarios_detallecompra"}}


def test_a_complete_shop_passes_clean(registry):
    build()
    assert run(registry) == []


# (what is changed, the one id expected, texts of its message, texts of its hint)
MISTAKES = {
    "wrong app label": (
        dict(label="shop_checks"), "models_control.E010",
        ["'inventarios_detalleventa'", "no installed model has that table", "total_sd (venta_property._get_total)"],
        ["label is 'inventarios'", "Meta.db_table = 'inventarios_detalleventa'"]),
    "a line column missing": (
        dict(DetalleVenta={"exento_iva": DROP}), "models_control.E011",
        ["has the table 'inventarios_detalleventa' but no column 'exento_iva'", "exento (venta_property._get_exento)"],
        ["'precio', 'cantidad'"]),
    "misnamed figure": (
        dict(Venta={"pagado_mc": DROP, "pagado_mcc": figure(venta_property._get_pagado_mc, "inventarios.DetallePago")}),
        "models_control.E001",
        ["Venta has no attribute 'pagado_mc'", "resta (venta_property._get_resta)", "resta_f (venta_property._get_resta_f)"],
        ["Venta.pagado_mcc computes venta_property._get_pagado_mc", "rename it to 'pagado_mc'"]),
    "missing figure": (
        dict(Venta={"no_gravadas": DROP}), "models_control.E001",
        ["Venta has no attribute 'no_gravadas'", "the figure stotal_base_imp (venta_property._get_stotal_base_imp) reads"],
        ["no_gravadas = figure(venta_property._get_no_gravadas, ...)"]),
    "missing figure read through a cached_property getter": (
        dict(Venta={"pagado_mc": DROP, "resta": resta_cached}),
        "models_control.E001", ["no attribute 'pagado_mc'", "resta (venta_property._get_resta)"], []),
    "missing figure read through Django's cached_property getter": (
        dict(Venta={"pagado_mc": DROP, "resta": django_cached_property(resta_cached.func)}),
        "models_control.E001", ["no attribute 'pagado_mc'", "resta (venta_property._get_resta)"], []),
    "wrong model: DetallePago where Venta is expected": (
        dict(Venta={"anulada": figure(venta_func._mm, "inventarios.DetallePago")}), "models_control.E005",
        ["Venta.anulada passes inventarios.DetallePago as Venta", "venta_func._mm uses its 'factura_anulada'"],
        ["Venta is the sale model, inventarios.Venta here"]),
    "wrong model: purchase payments for a sale": (
        dict(Venta={"pagado": figure(venta_property._get_pagado, "inventarios.DetallePagoCompra")}),
        "models_control.E005", ["passes inventarios.DetallePagoCompra as DetallePago", "'venta_id'"],
        ["DetallePago is the sale-payment model, inventarios.DetallePago here"]),
    "wrong model, the hint naming the host's own payment model": (
        dict(names={"DetallePago": "SalePayment"},
             Venta={"pagado": figure(venta_property._get_pagado, "inventarios.DetallePagoCompra")}),
        "models_control.E005",
        "Venta.pagado passes inventarios.DetallePagoCompra as DetallePago, and venta_property._get_pagado uses its "
        "'venta_id', which DetallePagoCompra does not have as a field.",
        ["DetallePago is the sale-payment model, inventarios.SalePayment here: pass that model, or give "
         "DetallePagoCompra 'venta_id'."]),
    "a field missing on an argument model": (
        dict(DetallePago={"pagovariante_mc": DROP, "pagado_mc": property(lambda self: self.monto_moneda_cambio)}),
        "models_control.E005", ["venta_property._get_pagado_mc uses its 'pagovariante_mc'"], []),
    "a row attribute missing on the sale model a client sums": (
        dict(Venta={"deuda": DROP}), "models_control.E005",
        ["Cliente.deuda passes inventarios.Venta as Venta", "'deuda'"], []),
    "Conf lacking a callable": (
        dict(conf=ConfWithout), "models_control.E006",
        ["ConfWithout has no callable 'valor_cambio_mc'", "Venta.resta (venta_property._get_resta)",
         "Venta.resta_mc (venta_property._get_resta_mc)", "Venta.resta_f (venta_property._get_resta_f)"],
        ["Give ConfWithout each of them", "at the start of every balance"]),
    "Empresa lacking a field": (
        dict(Empresa={"monto_equivalente_venta": DROP}), "models_control.E007",
        ["inventarios.Empresa is passed as Empresa and has no 'monto_equivalente_venta'", "resta_f"],
        ["Add 'monto_equivalente_venta' to Empresa"]),
    "a lazy reference with a wrong app label": (
        dict(Venta={"total_mc": figure(venta_property._get_total_mc, "inventario.Tipo_Pago", "inventarios.DetalleVenta")}),
        "models_control.E002", ["Venta.total_mc names Tipo_Pago as 'inventario.Tipo_Pago', which is no installed model"],
        ["Did you mean 'inventarios.Tipo_Pago'?"]),
    "an app relabelled as a whole: one message": (
        dict(label="shop_checks", refs="tienda", meta=LINE_TABLES), "models_control.E002",
        ["29 lazy references name models of the app label 'tienda', and none of them is installed: 'tienda.Venta', ",
         "in the figures Cliente.ncompras, ", ", Compra.resta_f."],
        ["The app 'shop_checks' defines 'Venta', ", "write the references as 'shop_checks.Venta', ",
         "or give that app the label 'tienda' (AppConfig.label = 'tienda')."]),
    "too few arguments": (
        dict(Venta={"resta": figure(venta_property._get_resta, "inventarios.Empresa", "inventarios.DetallePago")}),
        "models_control.E003", ["gives venta_property._get_resta 2 arguments; it takes 3: Conf, Empresa, DetallePago"],
        ['resta = figure(venta_property._get_resta, Conf, "inventarios.Empresa", "inventarios.DetallePago")']),
    "too few arguments, the hint naming the host's own classes": (
        dict(conf=ShopConf, names={"DetallePago": "SalePayment"},
             Venta={"resta": figure(venta_property._get_resta, "inventarios.Empresa", "inventarios.SalePayment")}),
        "models_control.E003", "Venta.resta gives venta_property._get_resta 2 arguments; it takes 3: Conf, Empresa, "
        "DetallePago.",
        ['Declare resta = figure(venta_property._get_resta, ShopConf, "inventarios.Empresa", '
         '"inventarios.SalePayment"), the classes in the order the method takes them.']),
    "the sale-line model under the host's own name": (
        dict(names={"DetalleVenta": "SaleLine"}), "models_control.E010",
        ["run raw SQL on the table 'inventarios_detalleventa', and no installed model has that table."],
        ["define the line model SaleLine in an app whose label is 'inventarios'",
         "or set Meta.db_table = 'inventarios_detalleventa' on SaleLine."]),
    "Conf where the company model is expected": (
        dict(Venta={"resta": figure(venta_property._get_resta, Conf, Conf, "inventarios.DetallePago")}),
        "models_control.E004", ["passes Conf as Empresa, which is not a model class"],
        ["As Empresa, pass the company model, inventarios.Empresa here: ", "in the order Conf, Empresa, DetallePago"]),
    "a method of another mixin": (
        dict(Venta={"total_mc": figure(compra_property._get_total_mc)}), "models_control.E008",
        ["Venta.total_mc computes compra_property._get_total_mc", "does not derive from compra_property"],
        ["Use venta_property._get_total_mc"]),
    "plain property wiring": (
        dict(Venta={"pagado_mc": property(pagado_mc_plain)}), "models_control.W001",
        ["Venta.pagado_mc is a plain property over venta_property._get_pagado_mc", "runs its queries at every read"],
        ["pagado_mc = figure(venta_property._get_pagado_mc, ...)", "django.utils.functional"]),
    # field kinds the figures cannot compute with
    "the VAT rate an IntegerField": (
        dict(Venta={"iva": models.IntegerField(default=16)}), "models_control.E009",
        "Venta.iva is an IntegerField, and the figures Venta.stotal_sd (venta_property._get_stotal_sd), "
        "Venta.stotal_cd (venta_property._get_stotal_cd), Venta.stotal_base_imp (venta_property._get_stotal_base_imp), "
        "Venta.monto_iva (venta_property._get_iva) use it: Decimals are divided by iva / 100 + 1, which an int or "
        "float rate makes a float: TypeError.",
        ["Make Venta.iva a DecimalField (e.g. max_digits=5, decimal_places=2)."]),
    "the invoiced subtotal a DecimalField": (
        dict(Venta={"st_cd_fact": models.DecimalField(max_digits=14, decimal_places=2)}), "models_control.E009",
        "Venta.st_cd_fact is a DecimalField, and the figure Venta.exento_fact (venta_property._get_exento_fact) uses "
        "it: a float is subtracted from it, which a Decimal refuses with TypeError.",
        ["Make Venta.st_cd_fact a FloatField."]),
    "the invoiced exchange subtotal a FloatField, its base a DecimalField": (
        dict(Venta={"st_cd_fact_mc": models.FloatField(default=0.0)}), "models_control.E009",
        "Venta.st_cd_fact_mc is a FloatField and Venta.subtotal_base_imp_mc a DecimalField, and the figure "
        "Venta.exento_fact_mc (venta_property._get_exento_fact_mc) subtracts the one from the other: a Decimal and "
        "a float do not mix (TypeError).",
        ["Make both DecimalFields (or both FloatFields)."]),
    "the payment type's places a DecimalField": (
        dict(Tipo_Pago={"decimales": models.DecimalField(max_digits=2, decimal_places=0)}), "models_control.E009",
        "Tipo_Pago.decimales is a DecimalField, and the figure Venta.total_mc (venta_property._get_total_mc) uses it: "
        "amounts are rounded to that many places, and round() takes only an int count (TypeError).",
        ["Make Tipo_Pago.decimales a PositiveSmallIntegerField."]),
    "the company's rate a FloatField": (
        dict(Empresa={"valor_cambiario": models.FloatField(default=36.5)}), "models_control.E009",
        ["Empresa.valor_cambiario is a FloatField, and the figures Venta.resta (venta_property._get_resta), ",
         "Compra.resta_f (compra_property._get_resta_f) use it: Decimal balances are multiplied or divided by it, "
         "which a float refuses with TypeError."],
        ["Make Empresa.valor_cambiario a DecimalField"]),
    "the exchange label not text": (
        dict(Empresa={"moneda_cambio": models.IntegerField(default=1)}), "models_control.E009",
        ["Empresa.moneda_cambio is an IntegerField, and the figures Cliente.consumos (cliente_property._get_consumos), ",
         "use it: it is joined with + to the text of the exchange amount, which needs a str."],
        ["Make Empresa.moneda_cambio a CharField."]),
    "the purchase's rate a FloatField": (
        dict(Compra={"tasa_deuda": models.FloatField(default=0.0)}), "models_control.E009",
        ["Compra.tasa_deuda is a FloatField, and the figures Compra.resta (compra_property._get_resta), "
         "Compra.resta_f (compra_property._get_resta_f) use it: the Decimal balance is multiplied by it"],
        ["Make Compra.tasa_deuda a DecimalField"]),
    "the exempt flag of the lines an IntegerField": (
        dict(DetalleVenta={"exento_iva": models.IntegerField(default=0)}), "models_control.E009",
        ["DetalleVenta.exento_iva is an IntegerField, and the figures Venta.exento (venta_property._get_exento), ",
         "use it: the raw SQL tests it as a condition ('where exento_iva and ...'), which PostgreSQL accepts only of "
         "a boolean column."],
        ["Make DetalleVenta.exento_iva a BooleanField."]),
    "the sale's rate a FloatField": (
        dict(Venta={"tasa": models.FloatField(default=36.5)}), "models_control.E009",
        ["Venta.tasa is a FloatField, and the figures Venta.resta (venta_property._get_resta), ",
         "Venta.resta_f (venta_property._get_resta_f) use it: the adjusted-debt balances compare it exactly with the "
         "company's Decimal valor_cambiario", "wrong money with no error."],
        ["Make Venta.tasa a DecimalField (e.g. max_digits=14, decimal_places=4)."]),
    "the sale's discount a FloatField": (
        dict(Venta={"desc": models.FloatField(default=0.0)}), "models_control.E009",
        ["Venta.desc is a FloatField, and the figure Venta.total_cd_sin_ret (venta_property._get_total_desc) uses it: "
         "it is turned into a Decimal, which keeps a float's binary error"], ["Make Venta.desc a DecimalField"]),
    "the line prices a FloatField": (
        dict(DetalleVenta={"precio": models.FloatField(default=0.0)}), "models_control.E009",
        ["DetalleVenta.precio is a FloatField, and the figures Venta.total_sd (venta_property._get_total), ",
         "the raw SQL sums it in the database, in binary floating point"], ["Make DetalleVenta.precio a DecimalField"]),
    "the lines' exchange subtotal a FloatField": (
        dict(DetalleVenta={"subtotal_mc": models.FloatField(default=0.0)}), "models_control.E009",
        ["DetalleVenta.subtotal_mc is a FloatField", "round(2.675, 2) is 2.67"], ["max_digits=16, decimal_places=4"]),
    "the sale payments a FloatField": (
        dict(DetallePago={"monto_moneda_cambio": models.FloatField(default=0.0)}), "models_control.E009",
        ["DetallePago.monto_moneda_cambio is a FloatField, and the figure Venta.pagado_mc "
         "(venta_property._get_pagado_mc) uses it: it is summed with Sum()"], []),
    "the purchase lines and payments FloatFields": (
        dict(DetalleCompra={"cantidad": models.FloatField(default=0.0)}), "models_control.E009",
        ["DetalleCompra.cantidad is a FloatField, and the figure Compra.total_mc (compra_property._get_total_mc)"],
        []),
    "the purchase's total a FloatField": (
        dict(Compra={"total_cd": models.FloatField(default=0.0)}), "models_control.E009",
        ["Compra.total_cd is a FloatField, and the figures Compra.resta (compra_property._get_resta), "], []),
    # where the figures query
    "several databases": (
        dict(databases=["default", "archive"]), "models_control.W003",
        "2 databases are configured ('default' and 'archive'), and the figures of Cliente, Venta, Compra do not "
        "follow an instance's database: they query through Model.objects (the database the routers choose for "
        "reading, 'default' without a router) and run their raw SQL on django.db.connection, always 'default', "
        "also for an instance loaded with .using().",
        ["Keep the models the figures read in the default database", "'models_control.W003'"]),
    "a database router": (
        dict(routers=[Router()]), "models_control.W003",
        ["DATABASE_ROUTERS is set, and the figures of Cliente, Venta, Compra do not follow an instance's database"],
        []),
    # the admin's and list views' options
    "list_figures naming no attribute": (
        dict(admin=dict(list_display=["cedula", "resta_f"], list_figures=["resta_ff"])), "models_control.E030",
        "VentaAdmin.list_figures names 'resta_ff', which Venta has no attribute of: the changelist raises "
        "ValueError when it batches its rows.",
        ["Did you mean 'resta_f'? Name figures of Venta (figure(...) or a cached_property)."]),
    "list_figures naming a field": (
        dict(admin=dict(list_display=["cedula", "resta_f"], list_figures=["cedula", "resta_f"])),
        "models_control.W030",
        "VentaAdmin.list_figures names 'cedula', a field of Venta, which the batch leaves out: only figures "
        "(figure(...) or a cached_property) keep a value to batch.",
        ["Drop 'cedula' from list_figures, or serve it as a figure."]),
    "batched_figures naming no attribute": (
        dict(view=dict(batched_figures=("total_mcc",))), "models_control.E030",
        "SaleList.batched_figures names 'total_mcc', which Venta has no attribute of: the page raises ValueError "
        "when it batches its rows.", ["Did you mean 'total_mc'?"]),
    "a list view's queryset of values(), which no batch takes": (
        dict(view=lambda made: dict(queryset=made["Venta"].objects.values("id"))), "models_control.W032",
        "SaleList.queryset gives rows that are no model instances (values() or values_list()): the page's figures "
        "cannot be batched, and each runs its own queries.", ["get_batched_figures() returning None"]),
    "batched_figures naming a figure of the model but not of the queryset's": (
        dict(view=lambda made: dict(queryset=made["Compra"].objects.all(), batched_figures=("anulada",))),
        "models_control.E030", ["SaleList.batched_figures names 'anulada', which Compra has no attribute of"], []),
    "batched_figures naming a plain property": (
        dict(Venta={"etiqueta": property(lambda self: "V")}, view=dict(batched_figures=("etiqueta", "resta"))),
        "models_control.W030", ["SaleList.batched_figures names 'etiqueta', a plain property of Venta"],
        ["Drop 'etiqueta' from batched_figures"]),
    "list_display naming a module method that takes classes": (
        dict(admin=dict(list_display=["cedula", "_get_pagado_exacto_mc"])), "models_control.E031",
        "VentaAdmin.list_display names '_get_pagado_exacto_mc', a method of models_control that takes DetallePago: "
        "the admin calls it with the row alone, which raises TypeError.",
        ["Show 'pagado_exacto_mc', the figure Venta serves it as."]),
    "list_display naming a module method no figure serves": (
        dict(Venta={"pagado_exacto_mc": DROP}, admin=dict(list_display=[venta_property._get_pagado_exacto_mc])),
        "models_control.E031", ["names venta_property._get_pagado_exacto_mc, a method of models_control"],
        ['Declare the figure, e.g. pagado_exacto_mc = figure(venta_property._get_pagado_exacto_mc, '
         '"inventarios.DetallePago") on Venta, and show that name.']),
    "readonly_fields naming a module method": (
        dict(admin=dict(readonly_fields=["_get_resta_f"])), "models_control.E031",
        ["VentaAdmin.readonly_fields names '_get_resta_f', a method of models_control that takes Conf, Empresa, "
         "DetallePago"], ["Show 'resta_f'"]),
    "list_display naming a module method of the instance alone": (
        dict(admin=dict(list_display=["cedula", "_get_total"])), "models_control.W031",
        "VentaAdmin.list_display names '_get_total', a method of models_control: the admin calls it for every row, "
        "uncached and outside the batch, and heads it with the method's name.",
        ["Show 'total_sd', the figure Venta serves it as."]),
}

# options of run(), not changes of the shop's models
RUN_OPTIONS = ("databases", "routers", "admin", "view")


@pytest.mark.parametrize("mistake", list(MISTAKES))
def test_each_mistake_gives_its_message(registry, mistake):
    changes, expected, in_message, in_hint = MISTAKES[mistake]
    options = {k: v for k, v in changes.items() if k in RUN_OPTIONS}
    made = build(**{k: v for k, v in changes.items() if k not in RUN_OPTIONS})
    messages = run(registry, made, **options)
    assert {m.id for m in messages} == {expected}, [str(m) for m in messages]
    message = messages[0]
    # a text is the whole message; a list, parts of it
    if isinstance(in_message, str):
        assert message.msg == in_message
    assert all(text in message.msg for text in in_message if isinstance(in_message, list)), message.msg
    assert all(text in message.hint for text in in_hint), message.hint
    assert "docs/" not in message.hint  # the package ships no docs to point to
    assert message.level == (checks.WARNING if expected.startswith("models_control.W") else checks.ERROR)


def test_a_missing_attribute_is_one_error_per_attribute_naming_every_reader(registry):
    build(Venta={"tasa": DROP, "iva": DROP})
    by_attribute = {m.msg.split("'")[1]: m.msg for m in run(registry)}
    assert set(by_attribute) == {"tasa", "iva"}
    for reader in ["resta", "resta_mc", "resta_f"]:
        assert f" {reader} (" in by_attribute["tasa"]
    for reader in ["stotal_sd", "stotal_cd", "stotal_base_imp", "monto_iva"]:
        assert f" {reader} (" in by_attribute["iva"]


def test_the_table_rule_is_met_by_db_table_too(registry):
    build(label="shop_checks", meta={"DetalleVenta": {"db_table": "inventarios_detalleventa"}})
    messages = run(registry)
    assert [m.id for m in messages] == ["models_control.E010"]
    assert "'inventarios_detallecompra'" in messages[0].msg and "DetalleCompra" in messages[0].hint


@pytest.mark.parametrize("cached", [cached_property, django_cached_property])
def test_cached_getters_and_aliases_are_not_plain_wiring(registry, cached):
    build(Venta={"pagado_mc": cached(pagado_mc_plain), "total_cd": property(lambda self: self.total_cd_sin_ret)})
    assert run(registry) == []


def test_a_relabelled_app_is_one_message(registry):
    build(label="shop_checks", refs="tienda", meta=LINE_TABLES)
    assert [m.id for m in run(registry)] == ["models_control.E002"]


def test_several_databases_are_read_from_the_settings(registry, settings):
    build()
    assert mcchecks.figure_messages(registry.get_models()) == []
    settings.DATABASE_ROUTERS = [Router()]
    assert [m.id for m in mcchecks.figure_messages(registry.get_models())] == ["models_control.W003"]


@pytest.mark.parametrize("changed, warned", [
    ({"LANGUAGE_CODE": "en-us"}, "'Bs 19,111,66'"),
    ({"LANGUAGE_CODE": "en-in"}, "'Bs 19,111,66'"),
    ({"LANGUAGE_CODE": "es-ve"}, None),  # 'Bs 19\xa0111,66'
    ({"LANGUAGE_CODE": "de"}, None),  # 'Bs 19.111,66'
    ({"LANGUAGE_CODE": "hi"}, None),  # not grouped: 'Bs 19111,66'
    ({"LANGUAGE_CODE": "en-us", "FORMAT_MODULE_PATH": "shop_formats"}, None),
    ({"LANGUAGE_CODE": "en-us", "USE_THOUSAND_SEPARATOR": False, "USE_I18N": False}, "'Bs 19,111,66'"),
], ids=["en-us", "en-in", "es-ve", "de", "hi", "en-us with a formats module", "en-us without i18n"])
def test_the_texts_locale(registry, settings, changed, warned):
    from django.utils import formats

    build()
    for name, value in changed.items():
        setattr(settings, name, value)
    formats.reset_format_cache()  # Django resets it for the format settings, not for FORMAT_MODULE_PATH
    try:
        messages = mcchecks.text_messages(registry.get_models())
    finally:
        settings.FORMAT_MODULE_PATH = None
        formats.reset_format_cache()
    assert [m.id for m in messages] == (["models_control.W004"] if warned else [])
    if warned:
        assert warned in messages[0].msg and f"LANGUAGE_CODE '{changed['LANGUAGE_CODE']}'" in messages[0].msg
        assert "SILENCED_SYSTEM_CHECKS" in messages[0].hint


def test_the_texts_locale_is_not_judged_without_texts(registry, settings):
    settings.LANGUAGE_CODE = "en-us"
    build(Venta={"resta_f": DROP}, Compra={"resta_f": DROP},
          Cliente={"consumos": DROP, "por_cancelar": DROP})
    assert mcchecks.text_messages(registry.get_models()) == []


def test_field_kinds_that_compute_pass(registry):
    # an int invoiced subtotal subtracts a float; an int rate multiplies a Decimal; two floats subtract
    build(Venta={"st_cd_fact": models.IntegerField(default=0), "st_cd_fact_mc": models.FloatField(default=0.0),
                 "subtotal_base_imp_mc": models.FloatField(default=0.0)},
          Empresa={"valor_cambiario": models.IntegerField(default=36)},
          Compra={"tasa_deuda": models.PositiveIntegerField(default=0)})
    assert run(registry) == []


def test_registered_checks_flag_the_plain_wiring_of_the_tests_and_nothing_else():
    import plain_wiring

    # no database: from Django 6.1 a tag given selects the database checks too, on every alias
    messages = checks.run_checks(tags=[checks.Tags.models], databases=[])
    assert mcchecks.TAG == checks.Tags.models
    flagged = {(m.obj, m.msg.split(" ")[0].split(".")[1]) for m in messages}
    assert {m.id for m in messages} == {"models_control.W001"}
    expected = {(model, name) for model in (plain_wiring.PlainVenta, plain_wiring.PlainCompra, plain_wiring.PlainCliente)
                for name, value in vars(model).items() if isinstance(value, property)}
    # the sale's aliases of other figures run no method of their own
    expected -= {(plain_wiring.PlainVenta, name) for name in ("total_cd", "deuda", "deuda_mc")}
    assert flagged == expected


# --- with a database -----------------------------------------------------------


@pytest.fixture
def example_models():
    from django.apps import apps

    import plain_wiring  # noqa: F401  its proxies are models of the app too, whichever test ran first

    return list(apps.get_app_config("inventarios").get_models())


def database_messages(models):
    return mcchecks.database_messages(models, ["default"])


def test_database_without_a_company_row(db, example_models):
    from inventarios.models import Empresa

    messages = database_messages(example_models)
    assert [m.id for m in messages] == ["models_control.E021"]
    assert "The company table 'inventarios_empresa' (inventarios.Empresa) of database 'default' has no row" \
        in messages[0].msg and "IndexError" in messages[0].msg
    Empresa.objects.create(nombre="Shop")
    assert database_messages(example_models) == []


@pytest.mark.parametrize("statement, expected", [
    ("ALTER TABLE inventarios_detallecompra RENAME TO away",
     "Database 'default' has no table 'inventarios_detallecompra', which the raw SQL of "
     "Compra.total_mc (compra_property._get_total_mc)"),
    ("ALTER TABLE inventarios_detalleventa DROP COLUMN cantidad_nota",
     "The table 'inventarios_detalleventa' of database 'default' has no column 'cantidad_nota', which the raw SQL "
     "of Venta.total_sd_nota (venta_property._get_total_nota)"),
])
def test_database_tables_and_columns(db, example_models, statement, expected):
    from inventarios.models import Empresa

    Empresa.objects.create(nombre="Shop")
    with connection.cursor() as cursor:
        cursor.execute(statement)  # undone with the test's transaction
    messages = database_messages(example_models)
    assert [m.id for m in messages] == ["models_control.E020"]
    assert expected in messages[0].msg
    assert "_get_total)" not in messages[0].msg  # only the figures that read what is missing


def test_database_checks_wait_for_pending_migrations(db, example_models):
    from django.db.migrations.recorder import MigrationRecorder

    # migrate runs the database checks before it migrates: an error would stop it
    assert [m.id for m in database_messages(example_models)] == ["models_control.E021"]
    MigrationRecorder(connection).record_unapplied("sessions", "0001_initial")
    assert database_messages(example_models) == []


def test_on_a_test_database_the_rows_are_the_tests_to_make(db, example_models):
    # pytest-django set up Django's test environment, as manage.py test does before it checks
    assert [m.id for m in database_messages(example_models)] == ["models_control.E021"]
    assert mcchecks.check_database(databases=["default"]) == []
    with connection.cursor() as cursor:
        cursor.execute("ALTER TABLE inventarios_detallecompra RENAME TO away")
    assert [m.id for m in mcchecks.check_database(databases=["default"])] == ["models_control.E020"]


def test_database_checks_run_only_with_databases():
    assert mcchecks.check_database(databases=None) == []


# --- manage.py check on the example ------------------------------------------------


def manage(*args, database):
    env = dict(os.environ, MODELS_CONTROL_SQLITE=str(database))
    env.pop("MODELS_CONTROL_DB", None)
    return subprocess.run([sys.executable, "manage.py", *args], cwd=EXAMPLE, env=env,
                          capture_output=True, text=True, timeout=120)


def test_the_example_passes_manage_py_check(tmp_path):
    database = tmp_path / "db.sqlite3"
    done = manage("check", database=database)
    assert done.returncode == 0 and "System check identified no issues" in done.stdout, done.stderr
    assert manage("migrate", "-v0", database=database).returncode == 0
    empty = manage("check", "--database", "default", database=database)
    assert empty.returncode == 1 and "models_control.E021" in empty.stderr
    assert manage("load_sample", database=database).returncode == 0
    loaded = manage("check", "--database", "default", database=database)
    assert loaded.returncode == 0 and "System check identified no issues" in loaded.stdout, loaded.stderr


# --- the registered checks of the admin and list views ----------------------------


class BadSaleList(FiguresListMixin, ListView):
    from inventarios.models import Venta as model

    batched_figures = ("resta_ff",)


urlpatterns = [__import__("django.urls").urls.path("ventas/", BadSaleList.as_view())]


@pytest.mark.urls("test_checks")
def test_registered_checks_find_the_list_views_of_the_urlconf():
    messages = [m for m in checks.run_checks(tags=[checks.Tags.models], databases=[]) if m.obj is BadSaleList]
    assert [m.id for m in messages] == ["models_control.E030"]
    assert messages[0].msg.startswith("BadSaleList.batched_figures names 'resta_ff'")


@pytest.mark.parametrize("tag", [checks.Tags.models, checks.Tags.admin])
def test_registered_checks_find_the_admin_sites(monkeypatch, tag):
    from django.contrib.admin.sites import site

    from inventarios.models import Venta

    monkeypatch.setattr(site._registry[Venta], "list_display", ["numero", "_get_pagado_mc"])
    messages = [m for m in checks.run_checks(tags=[tag], databases=[])
                if isinstance(m.obj, type) and issubclass(m.obj, ModelAdmin)]
    assert [(m.id, m.obj.__name__) for m in messages] == [("models_control.E031", "VentaAdmin")]


# --- without the app in INSTALLED_APPS --------------------------------------------


def test_without_the_app_one_warning_says_to_add_it(tmp_path):
    (tmp_path / "without_app.py").write_text(
        "from demo_site.settings import *\n"
        "INSTALLED_APPS = [a for a in INSTALLED_APPS if a != 'models_control_django']\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), DJANGO_SETTINGS_MODULE="without_app",
               MODELS_CONTROL_SQLITE=str(tmp_path / "db.sqlite3"))
    env.pop("MODELS_CONTROL_DB", None)
    done = subprocess.run([sys.executable, "manage.py", "check"], cwd=EXAMPLE, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr  # a warning: the figures work without the app
    lines = [line for line in done.stderr.splitlines() if "models_control." in line]
    assert lines == ["inventarios.Cliente: (models_control.W002) models_control_django is not in INSTALLED_APPS, so "
                     "manage.py check does not check the figures of " + ", ".join(
                         f"inventarios.{m}" for m in EXAMPLE_SERVERS) + "."], done.stderr
    assert 'HINT: Add "models_control_django" to INSTALLED_APPS' in done.stderr
