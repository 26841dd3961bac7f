"""Small host model sets for the checks' tests: every model a figure takes,
every figure declared, built afresh in an isolated app registry so that a
test can take one piece away or put a wrong one in."""

from __future__ import annotations

from decimal import Decimal
from functools import cached_property

from django.db import models

from inventarios.conf import Conf
from models_control import cliente_property, compra_property, venta_func, venta_property
from models_control_django import figure

DROP = object()  # in a change: remove the attribute

MONEY = {"max_digits": 14, "decimal_places": 2, "default": Decimal("0.00")}

ORDER = ["Empresa", "Tipo_Pago", "Cliente", "Venta", "DetalleVenta", "DetallePago", "Compra",
         "DetalleCompra", "DetallePagoCompra"]
BASES = {"Venta": (venta_func, venta_property), "Compra": (compra_property,), "Cliente": (cliente_property,)}


def definitions(label: str, conf: object, names: dict[str, str] | None = None) -> dict[str, dict[str, object]]:
    """Fresh fields and figures (neither can serve two models); references
    are label.<the model's name in names, else its own>."""
    ref = lambda name: f"{label}.{(names or {}).get(name, name)}"  # noqa: E731
    vp, cp, clp = venta_property, compra_property, cliente_property
    return {
        "Empresa": dict(
            ajustar_deuda=models.BooleanField(default=False),
            valor_cambiario=models.DecimalField(**MONEY),
            monto_equivalente_venta=models.BooleanField(default=False),
            monto_equivalente_compra=models.BooleanField(default=False),
            moneda_cambio=models.CharField(max_length=10, default="USD "),
            precio_otra_moneda=models.BooleanField(default=False)),
        "Tipo_Pago": dict(moneda_cambio=models.BooleanField(default=False),
                          decimales=models.PositiveSmallIntegerField(default=2)),
        "Cliente": dict(
            cedula=models.CharField(max_length=20, null=True),
            ncompras=figure(clp._get_ncompras, ref("Venta")),
            consumos_local=figure(clp._get_consumos_local, ref("Venta")),
            consumos_mc=figure(clp._get_consumos_mc, ref("Venta")),
            consumos=figure(clp._get_consumos, ref("Cliente"), ref("Empresa"), conf),
            deuda=figure(clp._get_deuda, ref("Venta")),
            deuda_mc=figure(clp._get_deuda_mc, ref("Venta")),
            por_cancelar=figure(clp._get_por_cancelar, ref("Cliente"), ref("Empresa"), conf)),
        "Venta": dict(
            cedula=models.CharField(max_length=20, null=True),
            documento=models.CharField(max_length=20, default="Factura"),
            factura=models.PositiveIntegerField(null=True),
            nota_entrega=models.PositiveIntegerField(null=True),
            factura_anulada=models.PositiveIntegerField(null=True),
            desc=models.DecimalField(**MONEY),
            desc_nota=models.DecimalField(**MONEY),
            iva=models.DecimalField(**MONEY),
            tasa=models.DecimalField(**MONEY),
            st_cd_fact=models.FloatField(default=0.0),
            subtotal_base_imp=models.DecimalField(**MONEY),
            st_cd_fact_mc=models.DecimalField(**MONEY),
            subtotal_base_imp_mc=models.DecimalField(**MONEY),
            total_sd=figure(vp._get_total),
            total_sd_nota=figure(vp._get_total_nota),
            total_cd_sin_ret=figure(vp._get_total_desc),
            total_cd_sin_ret_nota=figure(vp._get_total_desc_nota),
            exento=figure(vp._get_exento),
            stotal_sd=figure(vp._get_stotal_sd),
            stotal_cd=figure(vp._get_stotal_cd),
            stotal_base_imp=figure(vp._get_stotal_base_imp),
            no_gravadas=figure(vp._get_no_gravadas),
            monto_iva=figure(vp._get_iva),
            total_cd=cached_property(lambda self: self.total_cd_sin_ret),
            total_mc=figure(vp._get_total_mc, ref("Tipo_Pago"), ref("DetalleVenta")),
            anulada=figure(venta_func._mm, ref("Venta")),
            exento_fact=figure(vp._get_exento_fact, ref("Venta")),
            exento_fact_mc=figure(vp._get_exento_fact_mc, ref("Venta")),
            pagado=figure(vp._get_pagado, ref("DetallePago")),
            pagado_mc=figure(vp._get_pagado_mc, ref("DetallePago")),
            pagado_exacto_mc=figure(vp._get_pagado_exacto_mc, ref("DetallePago")),
            resta=figure(vp._get_resta, conf, ref("Empresa"), ref("DetallePago")),
            resta_mc=figure(vp._get_resta_mc, conf, ref("Empresa"), ref("DetallePago")),
            resta_f=figure(vp._get_resta_f, conf, ref("Empresa"), ref("DetallePago")),
            deuda=cached_property(lambda self: self.resta),
            deuda_mc=cached_property(lambda self: self.resta_mc)),
        "DetalleVenta": dict(
            venta=models.ForeignKey(ref("Venta"), models.CASCADE),
            precio=models.DecimalField(**MONEY),
            cantidad=models.DecimalField(**MONEY),
            cantidad_nota=models.DecimalField(**MONEY),
            descuento=models.DecimalField(**MONEY),
            exento_iva=models.BooleanField(default=False),
            subtotal_mc=models.DecimalField(**MONEY)),
        "DetallePago": dict(
            venta=models.ForeignKey(ref("Venta"), models.CASCADE),
            monto=models.DecimalField(**MONEY),
            monto_moneda_cambio=models.DecimalField(**MONEY),
            pagovariante_mc=models.DecimalField(null=True, max_digits=14, decimal_places=2),
            pagado_mc=property(lambda self: self.monto_moneda_cambio - (self.pagovariante_mc or 0))),
        "Compra": dict(
            ajustar_deuda=models.BooleanField(default=False),
            tasa_deuda=models.DecimalField(**MONEY),
            total_cd=models.DecimalField(**MONEY),
            total_mc=figure(cp._get_total_mc),
            pagado=figure(cp._get_pagado, ref("DetallePagoCompra")),
            pagado_mc=figure(cp._get_pagado_mc, ref("DetallePagoCompra")),
            resta=figure(cp._get_resta, ref("Empresa"), ref("DetallePagoCompra")),
            resta_f=figure(cp._get_resta_f, conf, ref("Empresa"), ref("DetallePagoCompra"))),
        "DetalleCompra": dict(
            compra=models.ForeignKey(ref("Compra"), models.CASCADE),
            precio_moneda_cambio=models.DecimalField(**MONEY),
            cantidad=models.DecimalField(**MONEY)),
        "DetallePagoCompra": dict(
            compra=models.ForeignKey(ref("Compra"), models.CASCADE),
            monto=models.DecimalField(**MONEY),
            monto_moneda_cambio=models.DecimalField(**MONEY)),
    }


def build(label: str = "inventarios", conf: object = Conf, meta: dict | None = None, refs: str | None = None,
          names: dict[str, str] | None = None, **changes) -> dict[str, type]:
    """The shop's models in the active (isolated) registry; changes[model] = {attribute: value or DROP},
    meta[model] = extra Meta options, refs the app label the references name (label's by default),
    names[model] the class name the host gives it."""
    defs = definitions(refs or label, conf, names)
    made = {}
    for name in ORDER:
        attrs = defs[name]
        for key, value in changes.get(name, {}).items():
            if value is DROP:
                del attrs[key]
            else:
                attrs[key] = value
        options = {"app_label": label, **(meta or {}).get(name, {})}
        attrs.update(__module__=__name__, Meta=type("Meta", (), options))
        made[name] = type((names or {}).get(name, name), BASES.get(name, ()) + (models.Model,), attrs)
    return made
