"""List views whose page of objects gets its figures in one batch."""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any

from django.db import models
from django.db.models.query import ModelIterable

from models_control_django.batch import prefetch_figures
from models_control_django.lists import figure_ordered


class FiguresNotBatchedWarning(RuntimeWarning):
    """A FiguresListMixin page whose rows could not be batched, or only in
    part: each figure then runs its own queries. Given once per view and cause."""


# (view class, cause) already warned of: once per process, whatever the filters.
_warned: set[tuple[type, str]] = set()


def _warn(view: type, cause: str, text: str) -> None:
    if (view, cause) in _warned:
        return
    _warned.add((view, cause))
    warnings.warn(f"{view.__module__}.{view.__qualname__}: {text}", FiguresNotBatchedWarning, stacklevel=3)


def _serves(model: type, name: str) -> bool:
    return any(name in vars(klass) for klass in model.__mro__)


class FiguresListMixin:
    """For a ListView: the objects of the page shown (after pagination, when
    the view paginates) get their figures in one batch, so the page runs the
    same number of queries for any number of rows.

    The batch is made on the page itself, in get_context_data(), so whatever
    get_queryset() returns is batched: the view's own query set, an override
    that does not call super(), a list of instances, or instances of another
    model (each model batched with the named figures it has). Rows that are
    no model instances (values(), values_list()) cannot be batched; the first
    such request warns once (FiguresNotBatchedWarning) and the page runs as
    without the mixin.

    ``batched_figures`` names the figures to batch; empty, every declared
    figure of the rows' model. ``get_batched_figures()`` returning None turns
    the batch off for a request (each figure then queries on its own).
    """

    batched_figures: tuple[str, ...] = ()

    def get_batched_figures(self) -> tuple[str, ...] | None:
        return tuple(self.batched_figures)

    def get_queryset(self) -> Any:
        # An ordering may name figures: the whole list is then ordered by their values.
        return figure_ordered(self, super().get_queryset)  # type: ignore[misc]

    def get_context_data(self, **kwargs: Any) -> dict[str, Any]:
        context: dict[str, Any] = super().get_context_data(**kwargs)  # type: ignore[misc]
        names = self.get_batched_figures()
        if names is not None:
            # The page's own object (the paginated slice, which page_obj and the
            # context_object_name share), batched in place.
            self.batch_page(context.get("object_list"), names)
        return context

    def batch_page(self, objects: Any, names: tuple[str, ...]) -> None:
        """Computes the named figures of the page's objects in one batch,
        in place: a query set is evaluated and keeps its rows, a list its
        instances."""
        view = type(self)
        if objects is None:
            return
        if isinstance(objects, models.QuerySet):
            if not issubclass(objects._iterable_class, ModelIterable):
                _warn(view, "rows", "get_queryset() gives rows that are no model instances (values() or "
                      "values_list()), whose figures cannot be batched: each figure the page reads runs its "
                      "own queries. Return instances (drop values()), or turn the batch off with "
                      "get_batched_figures() returning None.")
                return
            model_types = {objects.model}
        elif isinstance(objects, Sequence) and not isinstance(objects, (str, bytes)):
            model_types = {type(o) for o in objects}
            if any(not issubclass(t, models.Model) for t in model_types):
                _warn(view, "rows", "the page's objects are not all model instances, and the batch takes only "
                      "those: each figure the page reads runs its own queries.")
                return
        else:
            _warn(view, "type", f"get_queryset() returns {type(objects).__name__}, which the batch cannot read "
                  "without using it up: return a query set or a list of instances.")
            return
        if not names:
            prefetch_figures(objects)
            return
        usable: dict[type, tuple[str, ...]] = {}
        for t in model_types:
            usable[t] = tuple(n for n in names if _serves(t, n))
        for name in names:
            lacking = sorted(t.__name__ for t in model_types if name not in usable[t])
            if lacking:
                _warn(view, f"name {name}", f"batched_figures names {name!r}, which {', '.join(lacking)} (the "
                      "page's rows) does not have: it is left out of the batch. Name figures of the model "
                      "get_queryset() returns, or leave batched_figures empty for all its declared figures.")
        if len(set(usable.values())) == 1:
            chosen = next(iter(usable.values()))
            if chosen:
                prefetch_figures(objects, *chosen)
            return
        # Rows of several models naming different figures: a batch per model.
        for t, chosen in usable.items():
            if chosen:
                prefetch_figures([o for o in objects if type(o) is t], *chosen)
