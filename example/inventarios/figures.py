"""Which figures the pages, the admin and the figures command show, in column order,
and how a figure is written on a page."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from itertools import chain
from operator import attrgetter
from typing import Any, NamedTuple

from django.db import models


class Figure(NamedTuple):
    name: str  # the model attribute that serves it
    about: str
    label: str  # column heading in the admin


SALE = [
    Figure("total_sd", "lines: price times quantity", "Total sin descuento"),
    Figure("total_sd_nota", "credit note: price times quantity returned", "Total nota sin descuento"),
    Figure("total_cd_sin_ret", "total less the sale's discount", "Total con descuento"),
    Figure("total_cd_sin_ret_nota", "credit-note total less its discount", "Total nota con descuento"),
    Figure("total_cd", "total to collect (no withholding in this shop)", "Total a cobrar"),
    Figure("total_mc", "total in USD, line subtotals rounded", "Total USD"),
    Figure("anulada", "1 when another sale annulled this one's document", "Anulada"),
    Figure("exento", "VAT-exempt amount of the lines", "Exento"),
    Figure("exento_fact", "exempt amount of the invoice", "Exento facturado"),
    Figure("exento_fact_mc", "exempt amount of the invoice in USD", "Exento facturado USD"),
    Figure("stotal_sd", "subtotal before discounts, net of VAT", "Subtotal sin descuento"),
    Figure("stotal_cd", "subtotal after discounts, net of VAT", "Subtotal con descuento"),
    Figure("stotal_base_imp", "taxable base", "Base imponible"),
    Figure("no_gravadas", "amount not subject to VAT", "No gravadas"),
    Figure("monto_iva", "VAT", "IVA"),
    Figure("pagado", "paid in Bs", "Pagado Bs"),
    Figure("pagado_mc", "paid in USD, less change given", "Pagado USD"),
    Figure("pagado_exacto_mc", "paid in USD, each payment's own figure", "Pagado exacto USD"),
    Figure("resta", "balance in Bs", "Resta Bs"),
    Figure("resta_mc", "balance in USD", "Resta USD"),
    Figure("resta_f", "balance as text", "Saldo"),
    Figure("deuda", "debt in Bs, summed for the client", "Deuda Bs"),
    Figure("deuda_mc", "debt in USD, summed for the client", "Deuda USD"),
]

PURCHASE = [
    Figure("total_cd", "total in Bs (stored)", "Total Bs"),
    Figure("total_mc", "total in USD from the lines", "Total USD"),
    Figure("pagado", "paid in Bs", "Pagado Bs"),
    Figure("pagado_mc", "paid in USD", "Pagado USD"),
    Figure("resta", "balance in Bs", "Resta Bs"),
    Figure("resta_f", "balance as text", "Saldo"),
]

CLIENT = [
    Figure("ncompras", "purchases, credit notes and returns left out", "Compras"),
    Figure("consumos_local", "bought in Bs", "Consumos Bs"),
    Figure("consumos_mc", "bought in USD", "Consumos USD"),
    Figure("consumos", "bought, as text", "Consumos"),
    Figure("deuda", "owed in Bs", "Deuda Bs"),
    Figure("deuda_mc", "owed in USD", "Deuda USD"),
    Figure("por_cancelar", "owed, as text", "Por cancelar"),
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


class _TypeNames(dict[type, str]):
    """A type's __name__, looked up once per type."""

    def __missing__(self, cls: type) -> str:
        name = self[cls] = cls.__name__
        return name


class Rows:
    """The figures of a page's objects as written on it, held flat: two lists
    of strings for the whole page rather than a Cell per figure. A page's
    context is kept by cycles (the test client's response is one), and 11,500
    cells for 500 sales were objects left to the cyclic collector. Iterating
    gives (object, cells) pairs as cells() would, made as they are read."""

    __slots__ = ("objects", "names", "texts", "kinds")

    def __init__(self, objects: Iterable[models.Model], figures: list[Figure]) -> None:
        self.objects = list(objects)
        self.names = tuple(f.name for f in figures)
        # Every value of the page in one flat run, then its texts and the
        # names of its types: loops in C, not a Python step per row.
        values: list[Any] = []
        if len(self.names) > 1:
            values = list(chain.from_iterable(map(attrgetter(*self.names), self.objects)))
        elif self.names:
            values = list(map(attrgetter(self.names[0]), self.objects))
        texts = list(map(str, values))
        kinds = list(map(_TypeNames().__getitem__, map(type, values)))
        self.texts, self.kinds = texts, kinds

    def __len__(self) -> int:
        return len(self.objects)

    def __iter__(self) -> Iterator[tuple[models.Model, list[Cell]]]:
        n, names, texts, kinds = len(self.names), self.names, self.texts, self.kinds
        for i, obj in enumerate(self.objects):
            at = i * n
            yield obj, list(map(Cell, names, texts[at:at + n], kinds[at:at + n]))
