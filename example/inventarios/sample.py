"""Sample data of the demo shop, kept in one place so that the load_sample
command and tests load the same rows.

Local prices are in bolívares (Bs), the exchange currency is the dollar
(USD); the company's current rate is 36.50 Bs per USD. The rows cover:

- V-0001 exempt and taxable lines, paid in full in USD;
- V-0002 a line discount, part paid in Bs with no change recorded
  (pagovariante_mc empty);
- V-0003 recorded at an older rate (35.80) and unpaid, so its debt is
  re-valued at the current rate;
- V-0004 a credit note, its lines carrying cantidad_nota;
- V-0005 a delivery note, replaced by the invoice V-0006 (factura_anulada);
- V-0006 paid in both currencies with change handed back in USD
  (pagovariante_mc), and so overpaid;
- V-0007 unpaid at the current rate, and V-0008 overpaid by a few cents,
  both to walk-in customers;
- a client with no sales and one without cedula;
- purchases in both debt regimes, paid, part paid and unpaid, and one
  overpaid by half a bolívar (C-0005), whose balance is just below zero.
"""
from __future__ import annotations

from collections import namedtuple
from decimal import Decimal
from typing import Any

from django.db import transaction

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

D = Decimal
CENT = D("0.01")

EMPRESA: dict[str, Any] = {
    "nombre": "Abastos La Esquina, C.A.",
    "ajustar_deuda": True,
    "valor_cambiario": D("36.50"),
    "monto_equivalente_venta": True,
    "monto_equivalente_compra": True,
    "moneda_cambio": "USD ",
    "precio_otra_moneda": True,
    "simbolo": "Bs ",
    "decimales_mc": 2,
    "valor_cobro_mc": D("36.50"),
    "valor_cambio_mc": D("36.50"),
}

# How a sale's debt is held is the company's choice (ajustar_deuda); the
# figures command shows the sale balances under each setting in turn.
SALE_REGIMES = [
    ("debt held in USD, re-valued at the current rate", {"ajustar_deuda": True}),
    ("debt held in Bs, the total less the payments", {"ajustar_deuda": False}),
]

BS, USD = "Bolívares", "Dólares"
TIPOS_PAGO: list[dict[str, Any]] = [
    {"nombre": BS, "moneda_cambio": False, "decimales": 2},
    {"nombre": USD, "moneda_cambio": True, "decimales": 2},
]

CLIENTES: list[dict[str, Any]] = [
    {"cedula": "V-12345678", "nombre": "María Pérez"},
    {"cedula": "V-23456789", "nombre": "José Rodríguez"},
    {"cedula": "J-30123456-7", "nombre": "Panadería El Trigal"},
    {"cedula": "V-34567890", "nombre": "Ana Gómez"},
    {"cedula": None, "nombre": "Consumidor final"},
]

# precio in Bs; descuento is the line's discount in Bs.
Linea = namedtuple(
    "Linea",
    "producto precio cantidad descuento exento_iva cantidad_nota",
    defaults=("0.00", False, "0"),
)
# tipo is a payment type name; monto in Bs, monto_mc and variante in USD
# (variante None: no change recorded).
Pago = namedtuple("Pago", "tipo monto monto_mc variante")

VENTAS: list[dict[str, Any]] = [
    {
        "numero": "V-0001", "cedula": "V-12345678", "documento": "Factura",
        "factura": 1001, "tasa": "36.50",
        "lineas": [
            Linea("Aceite de maíz 1 L", "73.00", "2"),
            Linea("Harina de maíz 1 kg", "36.50", "5", exento_iva=True),
        ],
        "pagos": [Pago(USD, "328.50", "9.00", "0.00")],
    },
    {
        "numero": "V-0002", "cedula": "V-12345678", "documento": "Factura",
        "factura": 1002, "tasa": "36.50",
        "lineas": [
            Linea("Detergente 2 kg", "146.00", "3", descuento="36.50"),
            Linea("Arroz 1 kg", "36.50", "2", exento_iva=True),
        ],
        "pagos": [Pago(BS, "365.00", "10.00", None)],
    },
    {
        "numero": "V-0003", "cedula": "V-23456789", "documento": "Factura",
        "factura": 1003, "tasa": "35.80",
        "lineas": [
            Linea("Café molido 500 g", "179.00", "2"),
            Linea("Azúcar 1 kg", "35.80", "2", exento_iva=True),
        ],
        "pagos": [],
    },
    {
        # Settled against the client's account when it was issued.
        "numero": "V-0004", "cedula": "V-12345678", "documento": "Nota_Credito",
        "tasa": "36.50",
        "lineas": [
            Linea("Aceite de maíz 1 L", "73.00", "1", cantidad_nota="1"),
        ],
        "pagos": [Pago(BS, "73.00", "2.00", "0.00")],
    },
    {
        "numero": "V-0005", "cedula": "J-30123456-7", "documento": "Nota_Entrega",
        "nota_entrega": 501, "tasa": "36.50",
        "lineas": [
            Linea("Harina de trigo 25 kg", "547.50", "2", exento_iva=True),
        ],
        "pagos": [Pago(USD, "1095.00", "30.00", "0.00")],
    },
    {
        "numero": "V-0006", "cedula": "J-30123456-7", "documento": "Factura",
        "factura": 1006, "factura_anulada": 501, "tasa": "36.50",
        "lineas": [
            Linea("Harina de trigo 25 kg", "547.50", "2", exento_iva=True),
            Linea("Mantequilla 500 g", "127.75", "4"),
        ],
        "pagos": [
            Pago(BS, "730.00", "20.00", "0.00"),
            Pago(USD, "912.50", "25.00", "0.50"),
        ],
    },
    {
        "numero": "V-0007", "cedula": None, "documento": "Factura",
        "factura": 1007, "tasa": "36.50",
        "lineas": [Linea("Leche en polvo 400 g", "255.50", "1")],
        "pagos": [],
    },
    {
        "numero": "V-0008", "cedula": None, "documento": "Factura",
        "factura": 1008, "tasa": "36.50",
        "lineas": [Linea("Pan campesino", "36.50", "1", exento_iva=True)],
        "pagos": [Pago(BS, "36.90", "1.01", "0.00")],
    },
]

# precio in USD; monto in Bs, monto_mc in USD. A tasa_deuda of 0 means no
# rate was agreed yet; total_cd is then valued at the company's rate.
Item = namedtuple("Item", "producto precio cantidad")
PagoCompra = namedtuple("PagoCompra", "monto monto_mc")

COMPRAS: list[dict[str, Any]] = [
    {
        "numero": "C-0001", "proveedor": "Distribuidora Los Andes",
        "ajustar_deuda": True, "tasa_deuda": "36.50",
        "items": [
            Item("Harina de trigo 25 kg", "15.00", "10"),
            Item("Aceite de maíz 1 L", "1.80", "24"),
        ],
        "pagos": [PagoCompra("3650.00", "100.00")],
    },
    {
        "numero": "C-0002", "proveedor": "Café Fama de Oriente",
        "ajustar_deuda": False, "tasa_deuda": "35.80",
        "items": [Item("Café molido 500 g", "4.50", "12")],
        "pagos": [PagoCompra("1933.20", "54.00")],
    },
    {
        "numero": "C-0003", "proveedor": "Central Azucarero del Sur",
        "ajustar_deuda": False, "tasa_deuda": "0",
        "items": [Item("Azúcar 1 kg", "1.10", "50")],
        "pagos": [PagoCompra("1000.00", "27.40")],
    },
    {
        "numero": "C-0004", "proveedor": "Lácteos San José",
        "ajustar_deuda": True, "tasa_deuda": "0",
        "items": [Item("Mantequilla 500 g", "2.00", "8")],
        "pagos": [],
    },
    {
        "numero": "C-0005", "proveedor": "Plásticos del Centro",
        "ajustar_deuda": False, "tasa_deuda": "36.50",
        "items": [Item("Bolsas plásticas x100", "3.00", "5")],
        "pagos": [PagoCompra("548.00", "15.01")],
    },
]


def _invoiced(lineas, iva, tasa):
    """The figures printed on an invoice: subtotal after discount net of VAT
    and its taxable base, in both currencies."""
    total = sum(D(li.precio) * D(li.cantidad) - D(li.descuento) for li in lineas)
    exento = sum(
        D(li.precio) * D(li.cantidad) - D(li.descuento)
        for li in lineas
        if li.exento_iva
    )
    base = ((total - exento) / (iva / 100 + 1)).quantize(CENT)
    st_cd = base + exento
    return {
        # A float field: the module subtracts a float from it.
        "st_cd_fact": float(st_cd),
        "subtotal_base_imp": base,
        "st_cd_fact_mc": (st_cd / tasa).quantize(CENT),
        "subtotal_base_imp_mc": (base / tasa).quantize(CENT),
    }


def clear():
    # Sales and purchases first: their payments protect the payment types.
    for model in (Venta, Compra, Tipo_Pago, Cliente, Empresa):
        model.objects.all().delete()


@transaction.atomic
def load():
    """Replace every row of the app with the sample data.

    Returns the created objects: {"empresa": Empresa, "tipos_pago",
    "clientes", "ventas", "compras": dicts keyed by nombre or numero}.
    """
    clear()
    empresa = Empresa.objects.create(**EMPRESA)
    tipos = {t["nombre"]: Tipo_Pago.objects.create(**t) for t in TIPOS_PAGO}
    clientes = {c["nombre"]: Cliente.objects.create(**c) for c in CLIENTES}

    ventas = {}
    for data in VENTAS:
        lineas, tasa, iva = data["lineas"], D(data["tasa"]), D("16.00")
        venta = Venta(
            numero=data["numero"],
            cedula=data["cedula"],
            documento=data["documento"],
            factura=data.get("factura"),
            nota_entrega=data.get("nota_entrega"),
            factura_anulada=data.get("factura_anulada"),
            desc=sum(D(li.descuento) for li in lineas),
            iva=iva,
            tasa=tasa,
        )
        if venta.factura is not None:
            for name, value in _invoiced(lineas, iva, tasa).items():
                setattr(venta, name, value)
        venta.save()
        DetalleVenta.objects.bulk_create(
            DetalleVenta(
                venta=venta,
                producto=li.producto,
                precio=D(li.precio),
                cantidad=D(li.cantidad),
                cantidad_nota=D(li.cantidad_nota),
                descuento=D(li.descuento),
                exento_iva=li.exento_iva,
                subtotal_mc=(
                    (D(li.precio) * D(li.cantidad) - D(li.descuento)) / tasa
                ).quantize(D("0.0001")),
            )
            for li in lineas
        )
        DetallePago.objects.bulk_create(
            DetallePago(
                venta=venta,
                tipo_pago=tipos[p.tipo],
                monto=D(p.monto),
                monto_moneda_cambio=D(p.monto_mc),
                pagovariante_mc=None if p.variante is None else D(p.variante),
            )
            for p in data["pagos"]
        )
        ventas[venta.numero] = venta

    compras = {}
    for data in COMPRAS:
        items = data["items"]
        tasa = D(data["tasa_deuda"]) or empresa.valor_cambiario
        total_mc = sum(D(i.precio) * D(i.cantidad) for i in items)
        compra = Compra.objects.create(
            numero=data["numero"],
            proveedor=data["proveedor"],
            ajustar_deuda=data["ajustar_deuda"],
            tasa_deuda=D(data["tasa_deuda"]),
            total_cd=(total_mc * tasa).quantize(CENT),
        )
        DetalleCompra.objects.bulk_create(
            DetalleCompra(
                compra=compra,
                producto=i.producto,
                precio_moneda_cambio=D(i.precio),
                cantidad=D(i.cantidad),
            )
            for i in items
        )
        DetallePagoCompra.objects.bulk_create(
            DetallePagoCompra(
                compra=compra, monto=D(p.monto), monto_moneda_cambio=D(p.monto_mc)
            )
            for p in data["pagos"]
        )
        compras[compra.numero] = compra

    return {
        "empresa": empresa,
        "tipos_pago": tipos,
        "clientes": clientes,
        "ventas": ventas,
        "compras": compras,
    }
