"""Pages of the demo shop: every figure of every sale, purchase and client,
and one page per sale with its lines and payments."""

from __future__ import annotations

from django.http import HttpRequest, HttpResponse
from django.shortcuts import get_object_or_404, render

from inventarios import figures
from inventarios.models import Cliente, Compra, Empresa, Venta


def index(request: HttpRequest) -> HttpResponse:
    return render(request, "inventarios/index.html", {
        "empresa": Empresa.objects.first(),
        "counts": {
            "ventas": Venta.objects.count(),
            "compras": Compra.objects.count(),
            "clientes": Cliente.objects.count(),
        },
    })


def ventas(request: HttpRequest) -> HttpResponse:
    rows = [(v, figures.cells(v, figures.SALE)) for v in Venta.objects.order_by("id")]
    return render(request, "inventarios/list.html", {
        "title": "Sales",
        "label": "numero",
        "figures": figures.SALE,
        "rows": rows,
        "link": True,
    })


def venta(request: HttpRequest, pk: int) -> HttpResponse:
    sale = get_object_or_404(Venta, pk=pk)
    return render(request, "inventarios/venta.html", {
        "title": "Sale %s" % sale.numero,
        "venta": sale,
        "cliente": Cliente.objects.filter(cedula=sale.cedula).first() if sale.cedula else None,
        "cells": zip(figures.SALE, figures.cells(sale, figures.SALE)),
        "lineas": sale.detalles.order_by("id"),
        "pagos": sale.pagos.select_related("tipo_pago").order_by("id"),
    })


def compras(request: HttpRequest) -> HttpResponse:
    rows = [(c, figures.cells(c, figures.PURCHASE)) for c in Compra.objects.order_by("id")]
    return render(request, "inventarios/list.html", {
        "title": "Purchases",
        "label": "numero",
        "figures": figures.PURCHASE,
        "rows": rows,
    })


def clientes(request: HttpRequest) -> HttpResponse:
    rows = [(c, figures.cells(c, figures.CLIENT)) for c in Cliente.objects.order_by("id")]
    return render(request, "inventarios/list.html", {
        "title": "Clients",
        "label": "nombre",
        "figures": figures.CLIENT,
        "rows": rows,
    })
