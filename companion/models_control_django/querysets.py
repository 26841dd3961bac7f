"""The query sets that batch the figures of the rows they load: the class
mixed into a model's own query set class, and how it pickles. The batch
itself (models_control_django.batch) does not import this module."""

from __future__ import annotations

from typing import Any

from django.db import models

from models_control_django import batch
from models_control_django.batch.gate import plain_rows


class FiguresQuerySet(models.QuerySet[Any, Any]):
    """A query set whose ``with_figures(*names)`` batches the figures of the
    rows it loads: slice it, paginate it, and the page's rows get their
    figures in one batch when the page is evaluated."""

    _mcb_figures: tuple[str, ...] | None = None

    def with_figures(self, *names: str) -> FiguresQuerySet:
        clone: FiguresQuerySet = chain(self)
        clone._mcb_figures = names
        return clone

    def _clone(self) -> Any:
        clone = getattr(super(), "_clone")()
        clone._mcb_figures = self._mcb_figures
        return clone

    def _fetch_all(self) -> None:
        fresh = self._result_cache is None
        super()._fetch_all()
        names = self._mcb_figures
        if fresh and names is not None and self._result_cache and isinstance(
                self._result_cache[0], models.Model):
            batch.prefetch_loaded(self._result_cache, names, plain_rows(self))

    def __reduce_ex__(self, protocol: Any) -> Any:
        base = type(self).__dict__.get("_mcb_base")
        if base is None:
            return super().__reduce_ex__(protocol)
        # A class made here is found again by the class it was made from.
        return (_figures_of, (base,), self.__getstate__())


def _figures_of(base: type) -> Any:
    cls = mixed(FiguresQuerySet, "Figures", base)
    return object.__new__(cls)


_mixed_classes: dict[tuple[type, type], type] = {}


def mixed(mixin: type, prefix: str, base: type) -> type:
    """base's query set class with mixin in front, made once per pair."""
    if issubclass(base, mixin):
        return base
    found = _mixed_classes.get((mixin, base))
    if found is None:
        found = _mixed_classes[mixin, base] = type(prefix + base.__name__, (mixin, base), {
            "__module__": __name__, "__qualname__": prefix + base.__qualname__, "_mcb_base": base})
    return found


def chain(queryset: Any) -> Any:
    """A copy of queryset to change, as Django's own methods make one."""
    return queryset._chain()


def with_figures(queryset: Any, *names: str) -> Any:
    """A copy of queryset (of any model's query set class) that batches the
    named figures, every declared one when none is named, of the rows it
    loads; see FiguresQuerySet."""
    clone = chain(queryset)
    clone.__class__ = mixed(FiguresQuerySet, "Figures", type(clone))
    clone._mcb_figures = names
    return clone
