"""A shop of any size, for the batched pages: n sales whose kinds repeat every
eight (so 8 sales already hold every kind), with clients and purchases in
proportion. Used by the tests, scripts/page-queries and the load test.

The eight kinds: exempt and taxable lines paid in USD; a line discount paid
in Bs without change recorded; an older rate, unpaid; a credit note; a
delivery note that the next sale's invoice annuls; paid in both currencies
with change handed back; no lines and no payments; a walk-in sale overpaid.
"""

from __future__ import annotations

from decimal import Decimal as D

from django.db import transaction

from inventarios import sample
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

CENT, Q4 = D("0.01"), D("0.0001")


@transaction.atomic
def load(sales: int, seed: int = 0) -> dict:
    """Replaces every row with a generated shop of `sales` sales; returns
    {"empresa", "ventas", "compras", "clientes"} (lists, in id order)."""
    sample.clear()
    empresa = Empresa.objects.create(**sample.EMPRESA)
    bs = Tipo_Pago.objects.create(nombre="Bolívares", moneda_cambio=False, decimales=2)
    usd = Tipo_Pago.objects.create(nombre="Dólares", moneda_cambio=True, decimales=2)
    n_clients = max(5, sales // 4)
    clientes = Cliente.objects.bulk_create(
        Cliente(cedula=None if i % 5 == 4 else f"V-{seed:02d}{i:06d}", nombre=f"Cliente {i}")
        for i in range(n_clients))
    cedulas = [c.cedula for c in clientes if c.cedula]

    ventas, lines, payments = [], [], []
    for i in range(sales):
        kind = i % 8
        price = D(10 + (i * 7 + seed) % 90) + D((i * 13) % 100) / 100
        tasa = D("35.80") if kind == 2 else D("36.50")
        v = Venta(numero=f"V-{i + 1:05d}", cedula=None if kind == 7 else cedulas[i % len(cedulas)],
                  documento={3: "Nota_Credito", 4: "Nota_Entrega"}.get(kind, "Factura"),
                  iva=D("16.00"), tasa=tasa)
        if kind == 4:
            v.nota_entrega = 50_000 + i
        elif kind != 3:
            v.factura = 10_000 + i
        if kind == 5:
            v.factura_anulada = 50_000 + i - 1  # the delivery note just before
        rows = [] if kind == 6 else [(price, D(1 + i % 3), kind == 0), (price / 2, D(2), i % 2 == 0)]
        if kind == 1:
            v.desc = (price / 10).quantize(CENT)
        total = sum((p * q for p, q, _ in rows), D(0))
        if v.factura is not None and rows:
            v.st_cd_fact = float((total / D("1.16")).quantize(CENT))
            v.subtotal_base_imp = (total / D("1.16")).quantize(CENT)
            v.st_cd_fact_mc = (total / D("1.16") / tasa).quantize(CENT)
            v.subtotal_base_imp_mc = (v.subtotal_base_imp / tasa).quantize(CENT)
        ventas.append(v)
        lines.append([
            dict(producto=f"P{i}-{j}", precio=p.quantize(CENT), cantidad=q,
                 cantidad_nota=q if kind == 3 else D(0), descuento=v.desc if j == 0 else D(0),
                 exento_iva=exento, subtotal_mc=(p.quantize(CENT) * q / tasa).quantize(Q4))
            for j, (p, q, exento) in enumerate(rows)])
        usd_total = (total / tasa).quantize(CENT)
        payments.append({
            0: [(usd, total, usd_total, D(0))],
            1: [(bs, total / 2, usd_total / 2, None)],
            3: [(bs, total, usd_total, D(0))],
            4: [(usd, total, usd_total, D(0))],
            5: [(bs, total / 2, usd_total / 2, D(0)), (usd, total / 2, usd_total / 2 + 1, D("0.50"))],
            7: [(bs, total + D("0.40"), usd_total + CENT, D(0))],
        }.get(kind, []))
    Venta.objects.bulk_create(ventas)
    DetalleVenta.objects.bulk_create(
        DetalleVenta(venta=v, **line) for v, ls in zip(ventas, lines) for line in ls)
    DetallePago.objects.bulk_create(
        DetallePago(venta=v, tipo_pago=t, monto=m.quantize(CENT), monto_moneda_cambio=mc.quantize(CENT),
                    pagovariante_mc=var)
        for v, ps in zip(ventas, payments) for t, m, mc, var in ps)

    n_purchases = max(5, sales // 2)
    compras = Compra.objects.bulk_create(
        Compra(numero=f"C-{i + 1:05d}", proveedor=f"Proveedor {i % 7}", ajustar_deuda=i % 2 == 0,
               tasa_deuda=D("0") if i % 5 == 3 else D("36.50"), total_cd=D(100 + i) * D("36.50"))
        for i in range(n_purchases))
    DetalleCompra.objects.bulk_create(
        DetalleCompra(compra=c, producto=f"I{i}", precio_moneda_cambio=D(1 + i % 9), cantidad=D(2 + i % 4))
        for i, c in enumerate(compras) if i % 5 != 4)
    DetallePagoCompra.objects.bulk_create(
        DetallePagoCompra(compra=c, monto=D(50 * (i % 4)), monto_moneda_cambio=D(i % 4))
        for i, c in enumerate(compras) if i % 4 != 1)
    return {"empresa": empresa, "ventas": list(Venta.objects.order_by("id")),
            "compras": list(Compra.objects.order_by("id")), "clientes": list(Cliente.objects.order_by("id"))}
