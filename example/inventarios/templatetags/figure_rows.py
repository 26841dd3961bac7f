"""The body rows of a figures list, rendered in Python.

A list of 500 sales has 11,500 cells; rendered by the template language each
cell costs a loop step, four variable lookups and a comparison, which took
more time than computing the figures. The tag writes the same bytes as that
template did (tests/test_render.py compares them with the template kept as
the reference), escaping and localizing each value as a template variable
would.
"""

from __future__ import annotations

import html
from collections.abc import Iterable
from typing import Any

from django import template
from django.template.base import render_value_in_context
from django.urls import reverse
from django.utils.html import conditional_escape
from django.utils.safestring import SafeString, mark_safe

from inventarios.figures import Rows

register = template.Library()

ROW = '\n    <tr data-id="%s">\n      <th>%s</th>\n      %s\n    </tr>\n    '
LINK = '<a href="%s">%s</a>'
CELL = '<td data-figure="%s" title="%s" class="%s">'


# A key no page shows, to find where a key goes in a reversed URL.
MARK = 918_273_645_546_372_819


def _around(url: str) -> tuple[str, str] | None:
    """What comes before and after MARK in url, if it is there once."""
    parts = url.split(str(MARK))
    return (parts[0], parts[1]) if len(parts) == 2 else None


def current_app(context: template.Context) -> str | None:
    """The namespace {% url %} reverses in."""
    request = getattr(context, "request", None)
    try:
        return request.current_app  # type: ignore[union-attr]
    except AttributeError:
        try:
            return request.resolver_match.namespace  # type: ignore[union-attr]
        except AttributeError:
            return None


@register.simple_tag(takes_context=True)
def figure_rows(context: template.Context, rows: Iterable[tuple[Any, Iterable[Any]]], link: Any) -> SafeString:
    """One <tr> per (object, cells) pair: the object's label (linked to its
    sale page when link is true), then each cell's text marked with its
    figure name and the type of its value."""
    autoescape = context.autoescape
    app = current_app(context) if link else None
    # A cell's opening tag depends only on its figure and kind: made once each.
    openings: dict[tuple[Any, Any], str] = {}

    def opening(name: Any, kind: Any) -> str:
        found = openings.get((name, kind))
        if found is None:
            found = openings[name, kind] = CELL % (
                render_value_in_context(name, context), render_value_in_context(kind, context),
                "text" if kind == "str" else "num")
        return found

    # The sale page's URL around its key, reversed once: its route takes the
    # key as <int:pk>, written as str() writes it.
    around = _around(reverse("venta", args=[MARK], current_app=app)) if link else None

    def row(obj: Any, cells: str) -> str:
        label = render_value_in_context(obj, context)
        if link:
            pk = obj.pk
            if around is not None and type(pk) is int and pk >= 0:
                url = around[0] + str(pk) + around[1]
            else:
                url = reverse("venta", args=[pk], current_app=app)
            label = LINK % (conditional_escape(url) if autoescape else url, label)
        return ROW % (render_value_in_context(obj.pk, context), label, cells)

    if isinstance(rows, Rows):
        # The page's texts are plain strings, all escaped in one pass.
        n = len(rows.names)
        texts = list(map(html.escape, rows.texts)) if autoescape else rows.texts
        opens = list(map(opening, rows.names * len(rows.objects), rows.kinds))
        written = [o + t + "</td>" for o, t in zip(opens, texts)]
        return mark_safe("".join([row(obj, "".join(written[i * n:i * n + n]))
                                  for i, obj in enumerate(rows.objects)]))
    out = []
    for obj, cells in rows:
        parts = []
        for cell in cells:
            text = cell.text
            if type(text) is str:
                # What the template gives a plain str, without its general steps.
                text = html.escape(text) if autoescape else text
            else:
                text = render_value_in_context(text, context)
            parts.append(opening(cell.name, cell.kind) + text + "</td>")
        out.append(row(obj, "".join(parts)))
    return mark_safe("".join(out))
