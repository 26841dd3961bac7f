"""List views whose page of objects gets its figures in one batch."""

from __future__ import annotations

from typing import Any

from django.db.models import QuerySet

from models_control_django.batch import prefetch_figures
from models_control_django.querysets import with_figures
from models_control_django.lists import FigureList, figure_ordered


class FiguresListMixin:
    """For a ListView: the objects of the page shown (after pagination, when
    the view paginates) get their figures in one batch, so the page runs the
    same number of queries for any number of rows.

    ``batched_figures`` names the figures to batch; empty, every declared
    figure of the model. ``get_batched_figures()`` returning None turns the
    batch off for a request (each figure then queries on its own).
    """

    batched_figures: tuple[str, ...] = ()

    def get_batched_figures(self) -> tuple[str, ...] | None:
        return tuple(self.batched_figures)

    def get_queryset(self) -> Any:
        queryset = figure_ordered(self, super().get_queryset)  # an ordering may name figures
        names = self.get_batched_figures()
        if isinstance(queryset, FigureList):
            return queryset  # its page is batched below, with the values it was ordered by
        if names is not None and isinstance(queryset, QuerySet):
            # Batched when the page's slice is evaluated, not the whole list.
            return with_figures(queryset, *names)
        return queryset

    def get_context_data(self, **kwargs: Any) -> dict[str, Any]:
        context: dict[str, Any] = super().get_context_data(**kwargs)  # type: ignore[misc]
        names = self.get_batched_figures()
        objects = context.get("object_list")
        if names is not None and objects is not None and not isinstance(objects, QuerySet):
            # A get_queryset() that returns a list: batch the page's part of it.
            rows = prefetch_figures(objects, *names)
            context["object_list"] = rows
            page = context.get("page_obj")
            if page is not None:
                page.object_list = rows
        return context
