"""The shop in Django's admin: the sales, purchases and clients lists show
their main figures as columns, and a sale's, purchase's or client's page shows
every figure of it read-only.

The columns and read-only fields name the models' figure properties
directly, so the admin shows exactly what the module returned, as the site's
pages do. The lists batch the figures of their page's rows
(models_control_django's list_figures), so a page of any length runs the
same number of queries.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from django.contrib import admin
from django.db import models
from models_control_django.admin import DebtListFilter, FiguresAdminMixin, RangeListFilter

from inventarios import figures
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


def computed(model: type[models.Model], shown: Iterable[figures.Figure]) -> list[figures.Figure]:
    """The figures of model that are computed, not stored in a field: the
    read-only ones."""
    stored = {field.name for field in model._meta.get_fields()}
    return [figure for figure in shown if figure.name not in stored]


def label_figures(model: type[models.Model], shown: Iterable[figures.Figure]) -> None:
    """Gives each computed figure of model its Spanish heading. The admin
    reads a heading from short_description on the attribute, which a
    cached_property accepts, or on a plain property's getter."""
    for figure in computed(model, shown):
        # A missing figure is left to the system checks, which name it.
        attr = getattr(model, figure.name, None)
        if attr is None:
            continue
        target: Any = attr.fget if isinstance(attr, property) else attr
        target.short_description = figure.label


class Balance(DebtListFilter):
    figure, title = "resta", "saldo"


class TotalUSD(RangeListFilter):
    figure, title, bounds = "total_mc", "total USD", (2, 5)


class Debt(DebtListFilter):
    figure, title = "deuda", "deuda"


class VentaAdmin(FiguresAdminMixin, admin.ModelAdmin):
    list_display = ["numero", "documento", "cedula", "total_cd", "total_mc", "pagado",
                    "pagado_mc", "resta", "resta_mc", "resta_f"]
    list_filter = ["documento", Balance, TotalUSD]
    list_totals = ["total_cd", "total_mc", "monto_iva", "pagado", "resta"]
    search_fields = ["numero", "cedula"]
    readonly_fields = [f.name for f in computed(Venta, figures.SALE)]


class CompraAdmin(FiguresAdminMixin, admin.ModelAdmin):
    list_display = ["numero", "proveedor", "total_cd", "total_mc", "pagado", "pagado_mc",
                    "resta", "resta_f"]
    search_fields = ["numero", "proveedor"]
    readonly_fields = [f.name for f in computed(Compra, figures.PURCHASE)]


class ClienteAdmin(FiguresAdminMixin, admin.ModelAdmin):
    list_display = ["nombre", "cedula", *(f.name for f in figures.CLIENT)]
    list_filter = [Debt]
    list_totals = ["consumos_local", "deuda", "deuda_mc"]
    search_fields = ["nombre", "cedula"]
    readonly_fields = [f.name for f in computed(Cliente, figures.CLIENT)]


class DetalleVentaAdmin(admin.ModelAdmin):
    list_display = ["venta", "producto", "precio", "cantidad", "cantidad_nota", "descuento", "exento_iva"]
    list_select_related = ["venta"]


class DetallePagoAdmin(admin.ModelAdmin):
    list_display = ["venta", "tipo_pago", "monto", "monto_moneda_cambio", "pagovariante_mc"]
    list_select_related = ["venta", "tipo_pago"]


class DetalleCompraAdmin(admin.ModelAdmin):
    list_display = ["compra", "producto", "precio_moneda_cambio", "cantidad"]
    list_select_related = ["compra"]


class DetallePagoCompraAdmin(admin.ModelAdmin):
    list_display = ["compra", "monto", "monto_moneda_cambio"]
    list_select_related = ["compra"]


def register(site: admin.AdminSite, venta: type[Venta], compra: type[Compra], cliente: type[Cliente]) -> None:
    """The three models with figures, on site; the tests register another
    wiring of them the same way."""
    for model, shown, model_admin in ((venta, figures.SALE, VentaAdmin),
                                      (compra, figures.PURCHASE, CompraAdmin),
                                      (cliente, figures.CLIENT, ClienteAdmin)):
        label_figures(model, shown)
        site.register(model, model_admin)


register(admin.site, Venta, Compra, Cliente)
admin.site.register(Empresa)
admin.site.register(Tipo_Pago)
admin.site.register(DetalleVenta, DetalleVentaAdmin)
admin.site.register(DetallePago, DetallePagoAdmin)
admin.site.register(DetalleCompra, DetalleCompraAdmin)
admin.site.register(DetallePagoCompra, DetallePagoCompraAdmin)
admin.site.site_header = admin.site.site_title = "Administración de la tienda"
