"""The list figures of the site's pages: the clients who owe, largest debt
first, with the largest drawn as bars, and the sales list's totals. The
lists are computed whole by models_control_django.lists, in pieces, and the
bars are an SVG written here (no script runs in the browser)."""

from __future__ import annotations

from decimal import Decimal
from typing import Any

from django.http import HttpRequest
from django.utils.html import format_html, format_html_join
from django.utils.safestring import SafeString
from models_control_django import filter_by_figures, figure_totals

from inventarios.models import Venta

#: The sales page's totals, in this order.
SALE_TOTALS = ("total_cd", "total_mc", "monto_iva", "pagado", "resta")
#: Clients listed on the clients page under "who owes", and drawn as bars.
OWING_SHOWN, BARS = 20, 10
BAR_HEIGHT, BAR_GAP, LABEL_WIDTH, CHART_WIDTH = 18, 4, 140, 520


def filtered_sales(request: HttpRequest, queryset: Any) -> Any:
    """The sales list's filter: ?documento= one of the document kinds."""
    kind = request.GET.get("documento")
    if kind in dict(Venta.DOCUMENTOS):
        queryset = queryset.filter(documento=kind)
    return queryset


def sale_totals(request: HttpRequest, queryset: Any, shown: list[Any] | None = None) -> dict[str, Any]:
    """The totals of the filtered list. shown: the page's rows when they are
    that whole list, their figures computed already: added up there, in the
    list's order as figure_totals adds them, rather than computed again."""
    if shown is None:
        totals = figure_totals(queryset, *SALE_TOTALS)
    else:
        totals = {name: sum(getattr(row, name) for row in shown) for name in SALE_TOTALS}
    return {"totals": list(totals.items()), "documento": request.GET.get("documento", ""),
            "documentos": Venta.DOCUMENTOS}


def who_owes(clients: Any) -> dict[str, Any]:
    owing = filter_by_figures(clients, deuda__gt=0).order_by_figures("-deuda", "nombre").with_figures("deuda_mc")
    shown = owing[:OWING_SHOWN]
    return {"owing": shown, "owing_count": len(owing), "owing_chart": bars(shown[:BARS])}


def bars(clients: list[Any]) -> SafeString:
    """A horizontal bar per client, its length its debt against the largest."""
    if not clients:
        return SafeString("")
    largest = max(c.deuda for c in clients) or 1
    span = CHART_WIDTH - LABEL_WIDTH - 90
    rows = []
    for i, client in enumerate(clients):
        y = i * (BAR_HEIGHT + BAR_GAP)
        width = int(Decimal(span) * Decimal(str(client.deuda)) / Decimal(str(largest)))
        rows.append((y + BAR_HEIGHT - 5, client.nombre, LABEL_WIDTH, y, max(width, 1), BAR_HEIGHT,
                     client.pk, LABEL_WIDTH + max(width, 1) + 6, y + BAR_HEIGHT - 5, client.deuda))
    height = len(clients) * (BAR_HEIGHT + BAR_GAP)
    body = format_html_join(
        "\n",
        '<text x="0" y="{}" class="label">{}</text>'
        '<rect x="{}" y="{}" width="{}" height="{}" data-client="{}"></rect>'
        '<text x="{}" y="{}" class="amount">{}</text>',
        rows)
    return format_html(
        '<svg id="owing-chart" xmlns="http://www.w3.org/2000/svg" role="img" width="{}" height="{}" '
        'viewBox="0 0 {} {}" aria-label="largest debts"><title>Largest debts</title>'
        "<style>rect {{ fill: #b03a2e; }} text {{ font: 12px sans-serif; }}</style>\n{}\n</svg>",
        CHART_WIDTH, height, CHART_WIDTH, height, body)
