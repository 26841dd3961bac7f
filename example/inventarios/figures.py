"""Which figures the pages and the figures command show, in column order,
and how a figure is written on a page."""

from __future__ import annotations

from typing import Any, NamedTuple

from django.db import models


class Figure(NamedTuple):
    name: str  # the model attribute that serves it
    about: str


SALE = [
    Figure("total_sd", "lines: price times quantity"),
    Figure("total_sd_nota", "credit note: price times quantity returned"),
    Figure("total_cd_sin_ret", "total less the sale's discount"),
    Figure("total_cd_sin_ret_nota", "credit-note total less its discount"),
    Figure("total_cd", "total to collect (no withholding in this shop)"),
    Figure("total_mc", "total in USD, line subtotals rounded"),
    Figure("anulada", "1 when another sale annulled this one's document"),
    Figure("exento", "VAT-exempt amount of the lines"),
    Figure("exento_fact", "exempt amount of the invoice"),
    Figure("exento_fact_mc", "exempt amount of the invoice in USD"),
    Figure("stotal_sd", "subtotal before discounts, net of VAT"),
    Figure("stotal_cd", "subtotal after discounts, net of VAT"),
    Figure("stotal_base_imp", "taxable base"),
    Figure("no_gravadas", "amount not subject to VAT"),
    Figure("monto_iva", "VAT"),
    Figure("pagado", "paid in Bs"),
    Figure("pagado_mc", "paid in USD, less change given"),
    Figure("pagado_exacto_mc", "paid in USD, each payment's own figure"),
    Figure("resta", "balance in Bs"),
    Figure("resta_mc", "balance in USD"),
    Figure("resta_f", "balance as text"),
    Figure("deuda", "debt in Bs, summed for the client"),
    Figure("deuda_mc", "debt in USD, summed for the client"),
]

PURCHASE = [
    Figure("total_cd", "total in Bs (stored)"),
    Figure("total_mc", "total in USD from the lines"),
    Figure("pagado", "paid in Bs"),
    Figure("pagado_mc", "paid in USD"),
    Figure("resta", "balance in Bs"),
    Figure("resta_f", "balance as text"),
]

CLIENT = [
    Figure("ncompras", "purchases, credit notes and returns left out"),
    Figure("consumos_local", "bought in Bs"),
    Figure("consumos_mc", "bought in USD"),
    Figure("consumos", "bought, as text"),
    Figure("deuda", "owed in Bs"),
    Figure("deuda_mc", "owed in USD"),
    Figure("por_cancelar", "owed, as text"),
]

# The figures that are display texts rather than numbers.
TEXTS = {"resta_f", "consumos", "por_cancelar"}


class Cell(NamedTuple):
    name: str
    text: str
    kind: str


def cells(obj: models.Model, figures: list[Figure]) -> list[Cell]:
    """Every figure of obj as written on a page: str() of the value, so a
    page shows exactly what the module returned (a Decimal keeps its places,
    an integer 0 stays 0). An error is a real fault and propagates."""
    out = []
    for figure in figures:
        value: Any = getattr(obj, figure.name)
        out.append(Cell(figure.name, str(value), type(value).__name__))
    return out
