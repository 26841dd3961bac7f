"""Every private part of Django's QuerySet that the batch relies on, in one
place: the query set classes it mixes into a model's own, how an answered
query set holds its rows, and how they pickle. The rest of the companion
uses only the functions and classes below."""

from __future__ import annotations

from typing import Any

from django.db import models
from django.db.models.base import ModelState
from django.db.models.query import ModelIterable
from django.db.models.signals import post_init, pre_init


class _BatchedQuerySet(models.QuerySet[Any, Any]):
    """Mixed into a model's own query set class: a real query set whose rows,
    item reads, count and aggregates come from the batch's answers. A clone
    (any further filter) is an ordinary query set again."""

    _mcb_answers: Any = None

    def _fetch_all(self) -> None:
        answers = self.__dict__.get("_mcb_answers")
        if answers is not None and self._result_cache is None:
            self._result_cache = answers.rows()
            self._prefetch_done = True
        super()._fetch_all()

    def __getitem__(self, k: Any) -> Any:
        answers = self.__dict__.get("_mcb_answers")
        # Negative indexes raise in Django; they go there to do so.
        if answers is not None and self._result_cache is None and type(k) is int and k >= 0:
            return answers.item(k)
        return super().__getitem__(k)

    def count(self) -> int:
        answers = self.__dict__.get("_mcb_answers")
        if answers is not None and self._result_cache is None:
            n: int = answers.count()
            return n
        return super().count()

    def aggregate(self, *args: Any, **kwargs: Any) -> dict[str, Any]:
        answers = self.__dict__.get("_mcb_answers")
        if answers is not None and not args:
            found: dict[str, Any] | None = answers.aggregate(kwargs)
            if found is not None:
                return found
        return super().aggregate(*args, **kwargs)

    def __reduce_ex__(self, protocol: Any) -> Any:
        # The batch's answers stay in the batch: a copy is the plain query.
        plain = chain(self)
        plain.__class__ = type(self).__dict__.get("_mcb_base", type(self))
        plain.__dict__.pop("_mcb_answers", None)
        return plain.__reduce_ex__(protocol)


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
            from models_control_django.batch import prefetch_loaded

            prefetch_loaded(self._result_cache, names, plain_rows(self))

    def __reduce_ex__(self, protocol: Any) -> Any:
        base = type(self).__dict__.get("_mcb_base")
        if base is None:
            return super().__reduce_ex__(protocol)
        # A class made here is found again by the class it was made from.
        return (_figures_of, (base,), self.__getstate__())


class Answered:
    """What ``filter()`` and ``all()`` give the methods in a batch: rows,
    truth, items, count and aggregates from the batch's answers, as plain
    data; anything beyond that from a real query set, made on first use (and
    answered the same way)."""

    __slots__ = ("_answers", "_manager", "_args", "_kwargs", "_rows", "_real", "_ordered")

    def __init__(self, answers: Any, manager: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        self._answers, self._manager, self._args, self._kwargs = answers, manager, args, kwargs
        self._rows: list[Any] | None = None
        self._real: Any = None
        self._ordered: list[Any] | None = None

    def _query_set(self) -> Any:
        if self._real is None:
            self._real = answered(lazy_filter(self._manager, self._args, self._kwargs), self._answers)
        return self._real

    def _fetched(self) -> list[Any]:
        rows = self._rows
        if rows is None:
            rows = self._rows = self._answers.rows()
        return rows

    def __bool__(self) -> bool:
        return bool(self._fetched())

    def __len__(self) -> int:
        return len(self._fetched())

    def __iter__(self) -> Any:
        return iter(self._fetched())

    def __getitem__(self, k: Any) -> Any:
        rows = self._rows
        if rows is not None and (type(k) is slice or (type(k) is int and k >= 0)):
            if not self._answers.in_query_order(rows):
                # Rows whose order no ordering fixes sum alike in any order,
                # but are indexed in the order the real query gives them.
                if self._ordered is None:
                    self._ordered = self._answers.real_rows()
                rows = self._ordered
            return rows[k]  # as a query set that has loaded its rows
        if type(k) is int and k >= 0:
            return self._answers.item(k)
        return self._query_set()[k]  # slices, and negative indexes to raise as Django does

    def count(self) -> int:
        if self._rows is not None:
            return len(self._rows)
        n: int = self._answers.count()
        return n

    def aggregate(self, *args: Any, **kwargs: Any) -> dict[str, Any]:
        if not args:
            found: dict[str, Any] | None = self._answers.aggregate(kwargs)
            if found is not None:
                return found
        result: dict[str, Any] = self._query_set().aggregate(*args, **kwargs)
        return result

    def __getattr__(self, name: str) -> Any:
        return getattr(self._query_set(), name)

    @property
    def answers(self) -> Any:
        """What answers it (the batch keeps it for the same query again)."""
        return self._answers

    def __repr__(self) -> str:
        return f"<batched query of {self._manager.model.__name__}>"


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


def lazy_filter(manager: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    """manager.filter(*args, **kwargs) whose filter is built only if something
    asks for its query (Django's related managers defer theirs the same way):
    the batch answers the methods' uses of it without."""
    qs = manager.all()
    if args or kwargs:
        qs._deferred_filter = (False, args, kwargs)
    return qs


def plain_rows(queryset: Any) -> bool:
    """Whether queryset's rows are model instances with nothing put on them
    beyond their fields (no extra select or annotation)."""
    query = queryset.query
    return not query.extra and not query.annotations and not query.values_select


def unloaded(instances: Any) -> bool:
    """Whether instances is a query set that has not loaded its rows yet."""
    return isinstance(instances, models.QuerySet) and instances._result_cache is None


def orders_by_pk(queryset: Any) -> bool:
    """Whether queryset orders its rows totally (by primary key last), so that
    a grouped query gives each key's rows in the order the key's own does."""
    if not queryset.ordered:
        return False
    order = list(queryset.query.order_by) or list(queryset.model._meta.ordering or ())
    pk = queryset.model._meta.pk
    return bool(order) and isinstance(order[-1], str) and order[-1].lstrip("-") in ("pk", pk.name, pk.attname)


def answered(queryset: Any, answers: Any) -> Any:
    """queryset, its rows, items, count and aggregates answered by answers."""
    # Under the class's own name: its repr, and its clones', are the query's.
    queryset.__class__ = mixed(_BatchedQuerySet, "", type(queryset))
    queryset._mcb_answers = answers
    return queryset


def loaded(queryset: Any, attnames: list[str] | None = None) -> list[Any]:
    """The rows of queryset as iterating it gives them, only the fields
    attnames loaded (all when None). Built from the values the query gives,
    Django's converters applied, without Model.__init__ where that would run
    nothing of the model's own: no __init__ or from_db of its own, no pre_init
    or post_init receiver; the query plain rows of its model."""
    model = queryset.model
    query = queryset.query
    if (any("__init__" in vars(k) for k in model.__mro__ if k is not models.Model and k is not object)
            or getattr(model.from_db, "__func__", None) is not getattr(models.Model.from_db, "__func__", None)
            or pre_init.has_listeners(model) or post_init.has_listeners(model)
            or queryset._iterable_class is not ModelIterable or query.select_related or not plain_rows(queryset)
            or queryset._known_related_objects or queryset._prefetch_related_lookups
            or query.deferred_loading != (frozenset(), True)):
        return list(queryset.only(*attnames) if attnames is not None else queryset)
    names = attnames if attnames is not None else [f.attname for f in model._meta.concrete_fields]
    db = queryset.db
    new = object.__new__
    found = []
    for values in queryset.values_list(*names):
        obj = new(model)
        state = obj._state = ModelState()
        state.adding, state.db = False, db
        obj.__dict__.update(zip(names, values))
        found.append(obj)
    return found


def with_figures(queryset: Any, *names: str) -> Any:
    """A copy of queryset (of any model's query set class) that batches the
    named figures, every declared one when none is named, of the rows it
    loads; see FiguresQuerySet."""
    clone = chain(queryset)
    clone.__class__ = mixed(FiguresQuerySet, "Figures", type(clone))
    clone._mcb_figures = names
    return clone
