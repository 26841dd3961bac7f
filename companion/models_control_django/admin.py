"""A changelist whose page of rows gets its figures in one batch."""

from __future__ import annotations

from typing import Any

from models_control_django.batch import _kind, _CACHED, _FIGURE, prefetch_figures


class FiguresAdminMixin:
    """For a ModelAdmin: ``list_figures`` batches the figures of the rows on
    the changelist's page, after its filters, search and pagination.

    True (the default) batches the figures that list_display shows; a list
    of names batches those; False or None leaves each figure to its own
    queries.
    """

    list_figures: bool | tuple[str, ...] | list[str] | None = True

    def get_list_figures(self, request: Any) -> tuple[str, ...] | None:
        chosen = self.list_figures
        if not chosen:
            return None
        if chosen is True:
            model = self.model  # type: ignore[attr-defined]
            shown = self.get_list_display(request)  # type: ignore[attr-defined]
            return tuple(name for name in shown
                         if isinstance(name, str) and _kind(model, name)[0] in (_FIGURE, _CACHED))
        return tuple(chosen)  # type: ignore[arg-type]

    def get_changelist_instance(self, request: Any) -> Any:
        changelist = super().get_changelist_instance(request)  # type: ignore[misc]
        names = self.get_list_figures(request)
        if names:
            # Evaluates the page's query set in place: it stays a query set
            # (list_editable's formset needs one) holding the batched rows.
            prefetch_figures(changelist.result_list, *names)
        return changelist
