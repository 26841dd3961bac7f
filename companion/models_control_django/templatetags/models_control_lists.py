"""The changelist's totals row: the figures a ModelAdmin's list_totals names,
added up over the filtered list, under their column headings."""

from __future__ import annotations

from typing import Any

from django import template
from django.contrib.admin.utils import display_for_value, label_for_field
from django.utils.html import format_html, format_html_join
from django.utils.safestring import SafeString

register = template.Library()


@register.simple_tag
def figure_totals_row(cl: Any) -> SafeString:
    totals = getattr(cl, "figure_totals", None) or {}
    if not totals:
        return SafeString("")
    empty = cl.model_admin.get_empty_value_display()
    headings = format_html_join("", '<th scope="col" class="column-{}">{}</th>',
                                ((name, label_for_field(name, cl.model, cl.model_admin)) for name in totals))
    cells = format_html_join("", '<td class="field-{}">{}</td>',
                             ((name, display_for_value(value, empty)) for name, value in totals.items()))
    return format_html(
        '<div class="results"><table id="figure-totals"><caption>Totals of {} rows</caption>'
        "<thead><tr>{}</tr></thead><tbody><tr>{}</tr></tbody></table></div>",
        cl.result_count, headings, cells)
