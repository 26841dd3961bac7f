"""A changelist whose page of rows gets its figures in one batch, and whose
figure columns are written without the admin's per-cell lookups."""

from __future__ import annotations

import functools
import inspect
import os
from typing import Any

from django.contrib import admin as django_admin
from django.contrib.admin.options import IncorrectLookupParameters
from django.contrib.admin.utils import label_for_field
from django.contrib.admin.views.main import ORDER_VAR, ChangeList
from django.core.exceptions import FieldDoesNotExist
from django.core.paginator import InvalidPage
from django.template.response import TemplateResponse

from django.utils.functional import cached_property as django_cached_property

from models_control_django.batch import prefetch_figures
from models_control_django.figures import figure, kept
from models_control_django.lists import figure_names, figure_totals, filter_by_figures, order_by_figures

_CACHED_TYPES = (figure, functools.cached_property, django_cached_property)


def _is_cached_figure(model: Any, name: str) -> bool:
    """Whether the nearest class attribute name is a figure or a cached
    property: what keeps a value for the batch to fill."""
    for klass in model.__mro__:
        if name in vars(klass):
            return isinstance(vars(klass)[name], _CACHED_TYPES)
    return False

# The admin's own changelist template: the only one whose result rows the
# mixin writes itself, so that a project's own changelist template keeps its say.
_ADMIN_CHANGE_LIST = os.path.normpath(
    os.path.join(os.path.dirname(django_admin.__file__), "templates", "admin", "change_list.html"))
_RESULT_LIST = "{% result_list cl %}"
_FIGURE_RESULT_LIST = "{% load models_control_admin %}{% figure_result_list cl %}"
# (engine, source) -> the admin's changelist template with the figures' result list
_fast_templates: dict[tuple[int, str], tuple[Any, Any]] = {}


# model -> (version tags, its figure columns)
_columns: dict[Any, Any] = {}


def _figure_names(model: Any) -> frozenset[str]:
    # What dir() and getattr_static see: the class, its bases and its metaclass.
    return kept(_columns, model, (model, type(model)), _figure_columns, model)


def _figure_columns(model: Any) -> frozenset[str]:
    names = set()
    for name in dir(model):
        try:
            value = inspect.getattr_static(model, name)
        except AttributeError:
            continue
        if isinstance(value, (figure, functools.cached_property)):
            try:
                model._meta.get_field(name)
            except FieldDoesNotExist:
                names.add(name)
    return frozenset(names)


def _fast_change_list(names: Any) -> Any:
    """The changelist template names resolve to, with its result list made by
    figure_result_list; None when they resolve to a project's own template."""
    from django.template import loader

    if isinstance(names, str):
        names = [names]
    if not isinstance(names, (list, tuple)):
        return None
    chosen = loader.select_template(names)
    origin = getattr(getattr(chosen, "origin", None), "name", None)
    if not isinstance(origin, str) or os.path.normpath(origin) != _ADMIN_CHANGE_LIST:
        return None
    source = chosen.template.source
    if source.count(_RESULT_LIST) != 1:
        return None
    key = (id(chosen.backend), source)
    found = _fast_templates.get(key)
    if found is None or found[0] is not chosen.backend:
        found = _fast_templates[key] = (
            chosen.backend, chosen.backend.from_string(source.replace(_RESULT_LIST, _FIGURE_RESULT_LIST)))
    return found[1]


class FiguresAdminMixin:
    """For a ModelAdmin: ``list_figures`` batches the figures of the rows on
    the changelist's page, after its filters, search and pagination.

    True (the default) batches the figures that list_display shows; a list
    of names batches those; False or None leaves each figure to its own
    queries.
    """

    list_figures: bool | tuple[str, ...] | list[str] | None = True
    #: The figure columns of the changelist written by the companion's
    #: figure_result_list tag (the same HTML as the admin's own cells); False
    #: leaves every cell to the admin. Applies with the admin's own
    #: changelist template and results template, and no list_editable.
    list_figure_rows: bool = True

    def list_figure_columns(self, model: Any) -> frozenset[str]:
        """The names of model's figures that are not model fields: the
        columns whose cells figure_result_list writes."""
        return _figure_names(model)

    def get_list_figures(self, request: Any) -> tuple[str, ...] | None:
        chosen = self.list_figures
        if not chosen:
            return None
        if chosen is True:
            model = self.model  # type: ignore[attr-defined]
            shown = self.get_list_display(request)  # type: ignore[attr-defined]
            return tuple(name for name in shown if isinstance(name, str) and _is_cached_figure(model, name))
        return tuple(chosen)  # type: ignore[arg-type]

    #: Figure columns of list_display sort when their heading is clicked, the
    #: whole filtered list ordered by the figure's values.
    sortable_figures: bool = True
    #: Figures added up over the filtered list, shown in a row under the results.
    list_totals: tuple[str, ...] | list[str] = ()

    def get_list_totals(self, request: Any) -> tuple[str, ...]:
        return tuple(self.list_totals)

    def get_changelist(self, request: Any, **kwargs: Any) -> Any:
        base = super().get_changelist(request, **kwargs)  # type: ignore[misc]
        if not issubclass(base, FiguresChangeList):
            base = type("Figures" + base.__name__, (FiguresChangeList, base), {"__module__": __name__})
        return base

    def get_changelist_instance(self, request: Any) -> Any:
        if self.sortable_figures:
            _sortable(self, self.get_list_display(request))  # type: ignore[attr-defined]
        changelist = super().get_changelist_instance(request)  # type: ignore[misc]
        names = self.get_list_figures(request)
        if names:
            # Evaluates the page's query set in place: it stays a query set
            # (list_editable's formset needs one) holding the batched rows.
            prefetch_figures(changelist.result_list, *names)
        return changelist

    def changelist_view(self, request: Any, extra_context: Any = None) -> Any:
        response = super().changelist_view(request, extra_context)  # type: ignore[misc]
        if self.list_figure_rows and isinstance(response, TemplateResponse) and not response.is_rendered:
            fast = _fast_change_list(response.template_name)
            if fast is not None:
                response.template_name = fast
        if isinstance(response, TemplateResponse) and not response.is_rendered and \
                getattr((response.context_data or {}).get("cl"), "figure_totals", None):
            _with_totals_row(response)
        return response


# --- sorting, filtering and totals by figures ----------------------------------------

_TOTALS_TEMPLATE = "models_control_django/change_list_totals.html"
_TOTALS_SOURCE = ('{% extends figure_totals_base %}{% load models_control_lists %}'
                  '{% block result_list %}{{ block.super }}{% figure_totals_row cl %}{% endblock %}')
_totals_templates: dict[int, tuple[Any, Any]] = {}


def _with_totals_row(response: Any) -> None:
    """The changelist's own template, whichever it is, with the totals row
    after its results."""
    from django.template import loader

    names = response.template_name
    if isinstance(names, (list, tuple, str)):
        base = loader.select_template([names] if isinstance(names, str) else names)
        response.template_name = [_TOTALS_TEMPLATE, *([names] if isinstance(names, str) else names)]
    else:
        base = names
        found = _totals_templates.get(id(base))
        if found is None or found[0] is not base:
            found = _totals_templates[id(base)] = (base, base.backend.from_string(_TOTALS_SOURCE))
        response.template_name = found[1]
    response.context_data["figure_totals_base"] = base


class FigureColumn:
    """A figure column of one ModelAdmin, sortable by its heading. The admin
    reads a column's admin_order_field, label and display flags on the
    ModelAdmin's attribute of that name before the model's, so the model's
    own attribute is left as it is: another admin of the same model keeps
    its columns as they were. Gives what the model's attribute gives."""

    def __init__(self, model: Any, name: str) -> None:
        self.__name__ = self.admin_order_field = name
        self.short_description = label_for_field(name, model)
        attr = getattr(model, name, None)
        if isinstance(attr, property):
            attr = attr.fget  # where the admin reads the flags of a property
        for flag in ("boolean", "empty_value_display"):
            if hasattr(attr, flag):
                setattr(self, flag, getattr(attr, flag))

    def __call__(self, obj: Any) -> Any:
        value = getattr(obj, self.__name__)
        return value() if callable(value) else value


def _sortable(model_admin: Any, shown: Any) -> None:
    """The figures shown as columns, made sortable on this ModelAdmin."""
    names = figure_names(model_admin.model)
    for name in shown:
        if isinstance(name, str) and name in names and not hasattr(type(model_admin), name) \
                and not isinstance(model_admin.__dict__.get(name), FigureColumn):
            model_admin.__dict__[name] = FigureColumn(model_admin.model, name)


class FiguresChangeList(ChangeList):
    """A changelist whose ordering may name figures: the filtered list is
    ordered by them, in pieces (models_control_django.lists), and its page
    loaded by key; and whose totals row adds up the figures the ModelAdmin
    names over the filtered list."""

    figure_ordering: tuple[Any, ...] = ()
    figure_totals: dict[str, Any] | None = None

    def get_ordering(self, request: Any, queryset: Any) -> list[Any]:
        names = figure_names(self.model)
        clicked = self.params.get(ORDER_VAR) or ""
        merged, by_fields, on_figures = [], [], False
        for term in clicked.split(".") if clicked else ():
            _, prefix, index = term.rpartition("-")
            try:
                name = self.list_display[int(index)]
            except (IndexError, ValueError):
                by_fields.append(term)
                continue
            if isinstance(name, str) and name in names:
                merged.append(prefix + name)
                on_figures = True
                continue
            by_fields.append(term)
            field = self.get_ordering_field(name)
            if isinstance(field, str):  # in the clicked order, as the admin orders them
                merged.append(field[1:] if prefix and field.startswith("-") else prefix + field)
        if not on_figures:
            self.figure_ordering = ()
            return super().get_ordering(request, queryset)
        # The admin's own ordering of the clicked field columns and the defaults:
        # the database cannot order by a figure (Django 6.1 asks it whether the
        # ordering is total), so the figure columns are left out of what it sees.
        self.params[ORDER_VAR] = ".".join(by_fields)
        try:
            ordering = super().get_ordering(request, queryset)
        finally:
            self.params[ORDER_VAR] = clicked
        # list_editable's formset needs a query set for its page: no figure order then.
        if self.list_editable:
            self.figure_ordering = ()
            return ordering
        # The clicked columns in their order, figures among them, then the defaults.
        self.figure_ordering = tuple(merged) + tuple(t for t in ordering if t not in merged)
        return ordering

    def get_results(self, request: Any) -> None:
        totals = tuple(getattr(self.model_admin, "get_list_totals", lambda r: ())(request))
        if not self.figure_ordering:
            super().get_results(request)
            if totals:
                self.figure_totals = figure_totals(self.queryset, *totals)
            return
        rows = order_by_figures(self.queryset, *self.figure_ordering)
        if totals:
            self.figure_totals = rows.figure_totals(*totals)  # the same pass as the ordering
        # ChangeList.get_results, over the ordered list.
        # A FigureList has what a Paginator reads of a query set: its length and slices.
        paginator = self.model_admin.get_paginator(request, rows, self.list_per_page)  # type: ignore[arg-type]
        result_count = paginator.count
        full_result_count = self.root_queryset.count() if self.model_admin.show_full_result_count else None
        can_show_all = result_count <= self.list_max_show_all
        multi_page = result_count > self.list_per_page
        if (self.show_all and can_show_all) or not multi_page:
            result_list = rows[:]
        else:
            try:
                result_list = paginator.page(self.page_num).object_list
            except InvalidPage:
                raise IncorrectLookupParameters
        self.result_count = result_count
        self.show_full_result_count = self.model_admin.show_full_result_count
        self.show_admin_actions = not self.show_full_result_count or bool(full_result_count)
        self.full_result_count = full_result_count
        self.result_list = result_list
        self.can_show_all = can_show_all
        self.multi_page = multi_page
        self.paginator = paginator


class FigureListFilter(django_admin.SimpleListFilter):
    """A list filter on a figure, declared as Django's list filters are:

        class Debt(DebtListFilter):
            figure = "deuda"

        list_filter = [Debt, ...]

    ``figure_choices()`` gives (value in the URL, label, lookups of the
    figure); the chosen one keeps the rows whose figure matches, computed
    over the list the other filters leave."""

    figure: str = ""

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.figure:
            if not getattr(cls, "parameter_name", None):
                cls.parameter_name = cls.figure
            if not getattr(cls, "title", None):
                cls.title = cls.figure

    def figure_choices(self) -> list[tuple[str, str, dict[str, Any]]]:
        raise NotImplementedError

    def lookups(self, request: Any, model_admin: Any) -> list[tuple[str, str]]:
        return [(value, label) for value, label, _ in self.figure_choices()]

    def queryset(self, request: Any, queryset: Any) -> Any:
        chosen = self.value()
        lookups = next((found for value, _, found in self.figure_choices() if value == chosen), None)
        if lookups is None:
            return queryset
        keys = filter_by_figures(queryset, **{f"{self.figure}__{k}": v for k, v in lookups.items()}).keys()
        return queryset.filter(pk__in=keys)


class DebtListFilter(FigureListFilter):
    """Owes (above 0), settled (0) or in credit (below 0)."""

    def figure_choices(self) -> list[tuple[str, str, dict[str, Any]]]:
        return [("owes", "owes", {"gt": 0}), ("settled", "settled", {"exact": 0}),
                ("credit", "in credit", {"lt": 0})]


class RangeListFilter(FigureListFilter):
    """Ranges of an amount: ``bounds = (100, 1000)`` gives "under 100",
    "100 to 1000" and "1000 and over" (each from its low bound, below its
    high one)."""

    bounds: tuple[Any, ...] = ()

    def figure_choices(self) -> list[tuple[str, str, dict[str, Any]]]:
        edges = [None, *self.bounds, None]
        found = []
        for low, high in zip(edges, edges[1:]):
            lookups = {}
            if low is not None:
                lookups["gte"] = low
            if high is not None:
                lookups["lt"] = high
            label = (f"under {high}" if low is None else f"{low} and over" if high is None
                     else f"{low} to {high}")
            found.append((f"{'' if low is None else low}-{'' if high is None else high}", label, lookups))
        return found
