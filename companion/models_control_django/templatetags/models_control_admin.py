"""The changelist's result rows with the figure columns written in Python.

Django's admin renders each cell by looking the column up again for every row
(a model field lookup that fails for a figure, an attribute search on the
admin), formatting it, and stepping the results template once per cell. For
the figure columns the tag looks each column up once per page and writes the
cells itself, with Django's own value display and escaping, and hands the
results template one item per row: the same bytes (tests/test_admin.py
compares them with Django's own rendering). Every other column is still
Django's own cell.
"""

from __future__ import annotations

import copy
import datetime
import inspect
import os
from collections.abc import Iterator
from typing import Any

from django import template
from django.contrib.admin.templatetags import admin_list
from django.contrib.admin.templatetags.base import InclusionAdminNode
from django.contrib.admin.utils import display_for_value
from django.utils.html import conditional_escape
from django.utils.safestring import mark_safe

register = template.Library()

_ADMIN_RESULTS = os.path.join(os.path.dirname(admin_list.__file__), os.pardir, "templates", "admin",
                              "change_list_results.html")


class Column:
    """What Django's cell needs of a figure column, looked up once per page."""

    def __init__(self, cl: Any, name: str) -> None:
        self.name = name
        attr = getattr(cl.model, name)
        self.empty = getattr(attr, "empty_value_display", cl.model_admin.get_empty_value_display())
        boolean = getattr(attr, "boolean", False)
        if isinstance(attr, property) and hasattr(attr, "fget"):
            boolean = getattr(attr.fget, "boolean", False)
        self.boolean = boolean

    def cell(self, obj: Any) -> str:
        value = getattr(obj, self.name)
        if callable(value):
            value = value()
        if isinstance(value, str) and value.strip() == "":
            value = ""
        shown = conditional_escape(display_for_value(value, self.empty, self.boolean))
        nowrap = " nowrap" if isinstance(value, (datetime.date, datetime.time)) else ""
        return f'<td class="field-{self.name}{nowrap}">{shown}</td>'


def _is_figure_column(attr: Any) -> bool:
    from models_control_django.admin import FigureColumn

    return isinstance(attr, FigureColumn)


def figure_columns(cl: Any) -> dict[int, Column] | None:
    """{position in list_display: column} of the figure columns the tag
    writes, or None when Django's rows must be kept as they are."""
    figures = getattr(cl.model_admin, "list_figure_columns", None)
    if cl.formset is not None or figures is None:
        return None
    names = set(figures(cl.model))
    links = cl.list_display_links
    if links is not None and not links:
        return None  # the first column gets the link, whichever it is
    columns = {}
    for index, name in enumerate(cl.list_display):
        if callable(name) and name.__name__ == "<lambda>":
            return None  # its class is named after its position
        if isinstance(name, str) and name in names and (links is None or name not in links) \
                and (not hasattr(cl.model_admin, name) or _is_figure_column(getattr(cl.model_admin, name))):
            columns[index] = Column(cl, name)
    return columns or None


def rows(cl: Any, columns: dict[int, Column]) -> Iterator[admin_list.ResultList]:
    others = copy.copy(cl)
    others.list_display = [name for i, name in enumerate(cl.list_display) if i not in columns]
    width = len(cl.list_display)
    for obj in cl.result_list:
        theirs = admin_list.items_for_result(others, obj, None)
        cells = [columns[i].cell(obj) if i in columns else next(theirs) for i in range(width)]
        cells.extend(theirs)
        yield admin_list.ResultList(None, [mark_safe("".join(cells))])


def admins_own_results(context: template.Context) -> bool:
    """Whether the results template the tag renders is the admin's own: one
    of a project's may step through the cells of a row."""
    opts = context["opts"]
    engine = context.template.engine if context.template is not None else template.Engine.get_default()
    chosen = engine.select_template([
        "admin/%s/%s/change_list_results.html" % (opts.app_label.lower(), opts.model_name),
        "admin/%s/change_list_results.html" % opts.app_label.lower(),
        "admin/change_list_results.html",
    ])
    return os.path.normpath(chosen.origin.name) == os.path.normpath(_ADMIN_RESULTS)


def figure_result_list(context: template.Context, cl: Any) -> dict[str, Any]:
    """The context of Django's result_list, the rows made here."""
    columns = figure_columns(cl) if admins_own_results(context) else None
    if columns is None:
        return dict(admin_list.result_list(cl))
    # Django's own headers and hidden fields: its result_list over no rows.
    empty = copy.copy(cl)
    empty.result_list = []
    made = dict(admin_list.result_list(empty))
    made["cl"] = cl
    made["results"] = list(rows(cl, columns))
    return made


# Django 6.1 gives the node its tag's name first, for its error messages.
_NAMED_NODE = "name" in inspect.signature(InclusionAdminNode.__init__).parameters


@register.tag(name="figure_result_list")
def figure_result_list_tag(parser: Any, token: Any) -> InclusionAdminNode:
    named = ("figure_result_list",) if _NAMED_NODE else ()
    node: Any = InclusionAdminNode  # its stubs know one signature only
    made: InclusionAdminNode = node(*named, parser, token, func=figure_result_list,
                                    template_name="change_list_results.html", takes_context=True)
    return made
