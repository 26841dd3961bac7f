"""Pages of the demo shop: every figure of every sale, purchase and client,
and one page per sale with its lines and payments.

The list pages get their rows' figures in one batch (models_control_django's
FiguresListMixin), so they run the same number of queries for any number of
rows; ``?batch=0`` shows the same page with each figure running its own
queries, for comparison.
"""

from __future__ import annotations

from typing import Any

from django.http import Http404, HttpRequest, HttpResponse, JsonResponse
from django.shortcuts import get_object_or_404, render
from django.views.generic import ListView
from models_control_django import afigure, aprefetch_figures
from models_control_django.views import FiguresListMixin

from inventarios import charts, figures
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


class FigureList(FiguresListMixin, ListView):
    """Every figure of every row of a model, in column order."""

    template_name = "inventarios/list.html"
    title = ""
    label = ""
    shown: list[figures.Figure] = []
    link = False

    def model_class(self) -> Any:
        raise NotImplementedError

    def get_queryset(self) -> Any:
        # The model is looked up at each request (the tests swap in other wirings).
        self.queryset = self.model_class().objects.order_by("id")
        return super().get_queryset()

    def get_batched_figures(self) -> tuple[str, ...] | None:
        if self.request.GET.get("batch") == "0":
            return None
        # The figures the page shows, and with them the figures they read.
        return tuple(f.name for f in self.shown)

    def get_context_data(self, **kwargs: Any) -> dict[str, Any]:
        context = super().get_context_data(**kwargs)
        context.update({
            "title": self.title,
            "label": self.label,
            "figures": self.shown,
            "rows": figures.Rows(context["object_list"], self.shown),
            "link": self.link,
        })
        return context


class SaleList(FigureList):
    title, label, shown, link = "Sales", "numero", figures.SALE, True

    def model_class(self) -> Any:
        return Venta

    def get_queryset(self) -> Any:
        self.filtered = charts.filtered_sales(self.request, super().get_queryset())
        return self.filtered

    def get_context_data(self, **kwargs: Any) -> dict[str, Any]:
        context = super().get_context_data(**kwargs)
        # The filtered list's totals: an unpaginated page shows that list, its figures batched already.
        shown = None if context.get("is_paginated") else list(context["object_list"])
        context.update(charts.sale_totals(self.request, self.filtered, shown))
        return context


class PurchaseList(FigureList):
    title, label, shown = "Purchases", "numero", figures.PURCHASE

    def model_class(self) -> Any:
        return Compra


class ClientList(FigureList):
    title, label, shown = "Clients", "nombre", figures.CLIENT

    def model_class(self) -> Any:
        return Cliente

    def get_context_data(self, **kwargs: Any) -> dict[str, Any]:
        context = super().get_context_data(**kwargs)
        context.update(charts.who_owes(self.model_class().objects.order_by("id")))
        return context


ventas = SaleList.as_view()
compras = PurchaseList.as_view()
clientes = ClientList.as_view()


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


# The same pages from async views (served by an ASGI server: uvicorn
# demo_site.asgi:application). An async view may read what is already in
# memory: fields, and figures computed before, as aprefetch_figures computes
# a page's. A figure not yet computed would run its queries on the event
# loop, which Django refuses (SynchronousOnlyOperation): await it with
# afigure() instead.

ASYNC_LISTS: dict[str, tuple[Any, list[figures.Figure], str, str, bool]] = {
    "ventas": (Venta, figures.SALE, "Sales", "numero", True),
    "compras": (Compra, figures.PURCHASE, "Purchases", "numero", False),
    "clientes": (Cliente, figures.CLIENT, "Clients", "nombre", False),
}


async def async_list(request: HttpRequest, kind: str) -> HttpResponse:
    if kind not in ASYNC_LISTS:
        raise Http404(kind)
    model, shown, title, label, link = ASYNC_LISTS[kind]
    rows = [row async for row in model.objects.order_by("id")]
    # Every figure the page shows, computed in one batch off the event loop.
    await aprefetch_figures(rows, *(f.name for f in shown))
    return render(request, "inventarios/list.html", {
        "title": title, "label": label, "figures": shown, "rows": figures.Rows(rows, shown), "link": link,
        "object_list": rows,
    })


async def async_figure(request: HttpRequest, pk: int, name: str) -> JsonResponse:
    """One figure of one sale, awaited: {"id": ..., "figure": name, "value": str(value)}."""
    if name not in {f.name for f in figures.SALE}:
        raise Http404(name)
    sale = await Venta.objects.filter(pk=pk).afirst()
    if sale is None:
        raise Http404(pk)
    value = await afigure(sale, name)
    return JsonResponse({"id": sale.pk, "figure": name, "value": str(value)})
