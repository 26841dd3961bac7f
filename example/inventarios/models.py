"""Sales, purchases and clients of a small shop, with their money figures
computed on demand by the models_control mixins.

Every figure is declared with models_control_django's ``figure``: the mixin
method that computes it and the classes that the method receives (models by
lazy "app_label.Model" reference, so that the order of the classes below
does not matter). A figure behaves like a cached_property whose getter calls
that method. A figure that another figure reads (a balance reads ``pagado_mc``, a client sum
reads each sale's ``deuda``) is found by that attribute name, so the names of
the properties below are part of the contract with the module.

Cached, because figures read each other: with plain properties a balance
would query the lines and payments again for every figure that reads it. The
price is that an instance keeps the figures it has computed: after adding a
payment to a sale, ``del sale.pagado_mc`` (and every figure that read it) or
fetch the sale again. ``refresh_from_db()`` reloads the fields only, not the
cached figures.

A figure takes its result type from the stub of the method it names, so
mypy checks the wiring (scripts/typecheck).
"""

from __future__ import annotations

from decimal import Decimal
from functools import cached_property
from typing import Any

from django.db import models

from models_control import (
    cliente_property,
    compra_property,
    venta_func,
    venta_property,
)
from models_control_django import figure

from inventarios.conf import Conf

# Field options, spread into the DecimalFields below.
MONEY: dict[str, Any] = {"max_digits": 14, "decimal_places": 2}
RATE: dict[str, Any] = {"max_digits": 14, "decimal_places": 4}
QUANTITY: dict[str, Any] = {"max_digits": 10, "decimal_places": 2}
# Decimal defaults, so that an unsaved instance computes with the same types
# as one read back from the database.
ZERO = Decimal("0.00")
ZERO4 = Decimal("0.0000")
ONE = Decimal("1.0000")


class Empresa(models.Model):
    """The company; the figures read only its first row."""

    nombre = models.CharField(max_length=100)
    # True: debts are held in the exchange currency and re-valued at
    # valor_cambiario; False: debts are held in local currency.
    ajustar_deuda = models.BooleanField(default=False)
    valor_cambiario = models.DecimalField(default=ONE, **RATE)
    monto_equivalente_venta = models.BooleanField(default=False)
    monto_equivalente_compra = models.BooleanField(default=False)
    # Label written before exchange-currency amounts, e.g. "USD ".
    moneda_cambio = models.CharField(max_length=10, default="USD ")
    precio_otra_moneda = models.BooleanField(default=False)
    # Local currency symbol written before amounts, e.g. "Bs ".
    simbolo = models.CharField(max_length=10, default="Bs ")
    decimales_mc = models.PositiveSmallIntegerField(default=2)
    valor_cobro_mc = models.DecimalField(default=ONE, **RATE)
    valor_cambio_mc = models.DecimalField(default=ONE, **RATE)

    class Meta:
        # The figures take the first row; make "first" mean the same on
        # every database.
        ordering = ["id"]

    def __str__(self):
        return self.nombre


class Tipo_Pago(models.Model):
    """A means of payment; the one with moneda_cambio set is the exchange
    currency, and its decimales fix the places of exchange-currency totals."""

    nombre = models.CharField(max_length=50)
    moneda_cambio = models.BooleanField(default=False)
    decimales = models.PositiveSmallIntegerField(default=2)

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return self.nombre


class Cliente(cliente_property, models.Model):
    # Sales are matched to their client by cedula, not by a foreign key.
    cedula = models.CharField(max_length=20, null=True, blank=True)
    nombre = models.CharField(max_length=100)

    ncompras = figure(cliente_property._get_ncompras, "inventarios.Venta")
    consumos_local = figure(cliente_property._get_consumos_local, "inventarios.Venta")
    consumos_mc = figure(cliente_property._get_consumos_mc, "inventarios.Venta")
    consumos = figure(cliente_property._get_consumos, "inventarios.Cliente", "inventarios.Empresa", Conf)
    deuda = figure(cliente_property._get_deuda, "inventarios.Venta")
    deuda_mc = figure(cliente_property._get_deuda_mc, "inventarios.Venta")
    por_cancelar = figure(cliente_property._get_por_cancelar, "inventarios.Cliente", "inventarios.Empresa", Conf)

    def __str__(self):
        return self.nombre


class Venta(venta_func, venta_property, models.Model):
    DOCUMENTOS = [
        ("Factura", "Factura"),
        ("Nota_Entrega", "Nota de entrega"),
        ("Nota_Credito", "Nota de crédito"),
        ("Devolucion", "Devolución"),
    ]

    numero = models.CharField(max_length=20)
    cedula = models.CharField(max_length=20, null=True, blank=True)
    documento = models.CharField(max_length=20, choices=DOCUMENTOS, default="Factura")
    factura = models.PositiveIntegerField(null=True, blank=True)
    nota_entrega = models.PositiveIntegerField(null=True, blank=True)
    # The invoice or delivery-note number that this sale replaces.
    factura_anulada = models.PositiveIntegerField(null=True, blank=True)
    desc = models.DecimalField(default=ZERO, **MONEY)
    desc_nota = models.DecimalField(default=ZERO, **MONEY)
    # VAT rate in percent; a Decimal, the tax figures divide Decimals by it.
    iva = models.DecimalField(max_digits=5, decimal_places=2, default=Decimal("16.00"))
    tasa = models.DecimalField(default=ONE, **RATE)
    # Invoiced figures, fixed when the invoice is printed. st_cd_fact is a
    # float because exento_fact subtracts a float from it.
    st_cd_fact = models.FloatField(default=0.0)
    subtotal_base_imp = models.DecimalField(default=ZERO, **MONEY)
    st_cd_fact_mc = models.DecimalField(default=ZERO, **MONEY)
    subtotal_base_imp_mc = models.DecimalField(default=ZERO, **MONEY)

    # Figures that need nothing but the sale serve directly as getters.
    total_sd = figure(venta_property._get_total)
    total_sd_nota = figure(venta_property._get_total_nota)
    total_cd_sin_ret = figure(venta_property._get_total_desc)
    total_cd_sin_ret_nota = figure(venta_property._get_total_desc_nota)
    exento = figure(venta_property._get_exento)
    stotal_sd = figure(venta_property._get_stotal_sd)
    stotal_cd = figure(venta_property._get_stotal_cd)
    stotal_base_imp = figure(venta_property._get_stotal_base_imp)
    no_gravadas = figure(venta_property._get_no_gravadas)
    # "iva" is the rate field, so the VAT amount gets another name.
    monto_iva = figure(venta_property._get_iva)

    # No withholding in this shop: the total to collect is the discounted one.
    @cached_property
    def total_cd(self) -> Decimal | int:
        return self.total_cd_sin_ret

    total_mc = figure(venta_property._get_total_mc, "inventarios.Tipo_Pago", "inventarios.DetalleVenta")
    anulada = figure(venta_func._mm, "inventarios.Venta")
    exento_fact = figure(venta_property._get_exento_fact, "inventarios.Venta")
    exento_fact_mc = figure(venta_property._get_exento_fact_mc, "inventarios.Venta")
    pagado = figure(venta_property._get_pagado, "inventarios.DetallePago")
    pagado_mc = figure(venta_property._get_pagado_mc, "inventarios.DetallePago")
    pagado_exacto_mc = figure(venta_property._get_pagado_exacto_mc, "inventarios.DetallePago")
    resta = figure(venta_property._get_resta, Conf, "inventarios.Empresa", "inventarios.DetallePago")
    resta_mc = figure(venta_property._get_resta_mc, Conf, "inventarios.Empresa", "inventarios.DetallePago")
    resta_f = figure(venta_property._get_resta_f, Conf, "inventarios.Empresa", "inventarios.DetallePago")

    # The client sums read each sale's debt under these names.
    @cached_property
    def deuda(self) -> Decimal | float | int:
        return self.resta

    @cached_property
    def deuda_mc(self) -> Decimal | int:
        return self.resta_mc

    def __str__(self):
        return self.numero


class DetalleVenta(models.Model):
    """A sale line. Its columns are read by raw SQL, so keep their names."""

    venta = models.ForeignKey(Venta, on_delete=models.CASCADE, related_name="detalles")
    producto = models.CharField(max_length=100)
    precio = models.DecimalField(**MONEY)
    cantidad = models.DecimalField(**QUANTITY)
    # Quantity taken back by the credit note.
    cantidad_nota = models.DecimalField(default=ZERO, **QUANTITY)
    descuento = models.DecimalField(default=ZERO, **MONEY)
    exento_iva = models.BooleanField(default=False)
    # Line subtotal in the exchange currency, kept with extra places and
    # rounded when the sale total is formed.
    subtotal_mc = models.DecimalField(max_digits=16, decimal_places=4, default=ZERO4)

    def __str__(self):
        return self.producto


class DetallePago(models.Model):
    venta = models.ForeignKey(Venta, on_delete=models.CASCADE, related_name="pagos")
    tipo_pago = models.ForeignKey(Tipo_Pago, on_delete=models.PROTECT)
    monto = models.DecimalField(**MONEY)
    monto_moneda_cambio = models.DecimalField(**MONEY)
    # Exchange-currency amount handed back (change) on this payment.
    pagovariante_mc = models.DecimalField(null=True, blank=True, **MONEY)

    @property
    def pagado_mc(self) -> Decimal:
        return self.monto_moneda_cambio - (self.pagovariante_mc or 0)


class Compra(compra_property, models.Model):
    numero = models.CharField(max_length=20)
    proveedor = models.CharField(max_length=100, blank=True)
    # Per purchase: True holds the debt in the exchange currency at tasa_deuda.
    ajustar_deuda = models.BooleanField(default=False)
    tasa_deuda = models.DecimalField(default=ZERO4, **RATE)
    total_cd = models.DecimalField(default=ZERO, **MONEY)

    total_mc = figure(compra_property._get_total_mc)
    pagado = figure(compra_property._get_pagado, "inventarios.DetallePagoCompra")
    pagado_mc = figure(compra_property._get_pagado_mc, "inventarios.DetallePagoCompra")
    resta = figure(compra_property._get_resta, "inventarios.Empresa", "inventarios.DetallePagoCompra")
    resta_f = figure(compra_property._get_resta_f, Conf, "inventarios.Empresa", "inventarios.DetallePagoCompra")

    def __str__(self):
        return self.numero


class DetalleCompra(models.Model):
    """A purchase line. Its columns are read by raw SQL, so keep their names."""

    compra = models.ForeignKey(
        Compra, on_delete=models.CASCADE, related_name="detalles"
    )
    producto = models.CharField(max_length=100)
    precio_moneda_cambio = models.DecimalField(**MONEY)
    cantidad = models.DecimalField(**QUANTITY)

    def __str__(self):
        return self.producto


class DetallePagoCompra(models.Model):
    compra = models.ForeignKey(Compra, on_delete=models.CASCADE, related_name="pagos")
    monto = models.DecimalField(**MONEY)
    monto_moneda_cambio = models.DecimalField(**MONEY)
