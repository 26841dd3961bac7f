"""The example's models with every figure wired as a plain property, the
form without caching: each read of a figure runs its queries again.

Proxies of the example's models, so they share its tables and rows; the
figures that query other sales or clients pass these proxies, so that no
cached figure of the example's own models is read on the way. Each getter
is a function of its own (the admin hangs its column headings on them).
"""

from django.contrib import admin
from django.urls import path

import models_control as mc
from inventarios import models as shop
from inventarios import views
from inventarios.admin import register
from inventarios.conf import Conf

vp, cp = mc.venta_property, mc.compra_property
Empresa, Tipo_Pago = shop.Empresa, shop.Tipo_Pago
DetalleVenta, DetallePago, DetallePagoCompra = shop.DetalleVenta, shop.DetallePago, shop.DetallePagoCompra


class PlainVenta(shop.Venta):
    class Meta:
        proxy = True
        app_label = "inventarios"

    total_sd = property(lambda self: vp._get_total(self))
    total_sd_nota = property(lambda self: vp._get_total_nota(self))
    total_cd_sin_ret = property(lambda self: vp._get_total_desc(self))
    total_cd_sin_ret_nota = property(lambda self: vp._get_total_desc_nota(self))
    exento = property(lambda self: vp._get_exento(self))
    stotal_sd = property(lambda self: vp._get_stotal_sd(self))
    stotal_cd = property(lambda self: vp._get_stotal_cd(self))
    stotal_base_imp = property(lambda self: vp._get_stotal_base_imp(self))
    no_gravadas = property(lambda self: vp._get_no_gravadas(self))
    monto_iva = property(lambda self: vp._get_iva(self))
    total_cd = property(lambda self: self.total_cd_sin_ret)
    total_mc = property(lambda self: self._get_total_mc(Tipo_Pago, DetalleVenta))
    anulada = property(lambda self: self._mm(PlainVenta))
    exento_fact = property(lambda self: self._get_exento_fact(PlainVenta))
    exento_fact_mc = property(lambda self: self._get_exento_fact_mc(PlainVenta))
    pagado = property(lambda self: self._get_pagado(DetallePago))
    pagado_mc = property(lambda self: self._get_pagado_mc(DetallePago))
    pagado_exacto_mc = property(lambda self: self._get_pagado_exacto_mc(DetallePago))
    resta = property(lambda self: self._get_resta(Conf, Empresa, DetallePago))
    resta_mc = property(lambda self: self._get_resta_mc(Conf, Empresa, DetallePago))
    resta_f = property(lambda self: self._get_resta_f(Conf, Empresa, DetallePago))
    deuda = property(lambda self: self.resta)
    deuda_mc = property(lambda self: self.resta_mc)


class PlainCompra(shop.Compra):
    class Meta:
        proxy = True
        app_label = "inventarios"

    total_mc = property(lambda self: cp._get_total_mc(self))
    pagado = property(lambda self: self._get_pagado(DetallePagoCompra))
    pagado_mc = property(lambda self: self._get_pagado_mc(DetallePagoCompra))
    resta = property(lambda self: self._get_resta(Empresa, DetallePagoCompra))
    resta_f = property(lambda self: self._get_resta_f(Conf, Empresa, DetallePagoCompra))


class PlainCliente(shop.Cliente):
    class Meta:
        proxy = True
        app_label = "inventarios"

    ncompras = property(lambda self: self._get_ncompras(PlainVenta))
    consumos_local = property(lambda self: self._get_consumos_local(PlainVenta))
    consumos_mc = property(lambda self: self._get_consumos_mc(PlainVenta))
    consumos = property(lambda self: self._get_consumos(PlainCliente, Empresa, Conf))
    deuda = property(lambda self: self._get_deuda(PlainVenta))
    deuda_mc = property(lambda self: self._get_deuda_mc(PlainVenta))
    por_cancelar = property(lambda self: self._get_por_cancelar(PlainCliente, Empresa, Conf))


# The site and the admin over the plain wiring, served by urlpatterns below
# (settings.ROOT_URLCONF = "plain_wiring"); the views read these proxies
# while a test has them patched in (see use_plain_views).
site = admin.AdminSite(name="plain_admin")
register(site, PlainVenta, PlainCompra, PlainCliente)

urlpatterns = [
    path("", views.index, name="index"),
    path("ventas/", views.ventas, name="ventas"),
    path("ventas/<int:pk>/", views.venta, name="venta"),
    path("compras/", views.compras, name="compras"),
    path("clientes/", views.clientes, name="clientes"),
    path("admin/", site.urls),
]


def use_plain_views(monkeypatch, settings):
    """Serves the site's pages and an admin over the plain wiring for one test."""
    settings.ROOT_URLCONF = "plain_wiring"
    monkeypatch.setattr(views, "Venta", PlainVenta)
    monkeypatch.setattr(views, "Compra", PlainCompra)
    monkeypatch.setattr(views, "Cliente", PlainCliente)
