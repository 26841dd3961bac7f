"""A changelist whose page of rows gets its figures in one batch, and whose
figure columns are written without the admin's per-cell lookups."""

from __future__ import annotations

import functools
import inspect
import os
from typing import Any

from django.contrib import admin as django_admin
from django.core.exceptions import FieldDoesNotExist
from django.template.response import TemplateResponse

from django.utils.functional import cached_property as django_cached_property

from models_control_django.batch import prefetch_figures
from models_control_django.figures import figure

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


@functools.lru_cache(maxsize=None)
def _figure_names(model: Any) -> frozenset[str]:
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

    def get_changelist_instance(self, request: Any) -> Any:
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
        return response
