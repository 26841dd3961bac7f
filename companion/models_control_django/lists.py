"""Whole lists by their figures: ordered, filtered and totalled.

A figure is not a column, so the database cannot order or filter by it, and
its rounding and its float and Decimal steps are the module's own: the list
is computed here, in pieces of a few thousand rows, each piece's figures in
one batch (prefetch_figures). Only each row's key and the values ordered,
filtered or totalled by are kept; the instances of a piece are dropped
before the next one is loaded. A page of the result is loaded again by key,
and its rows carry the values the list was ordered and filtered by.

    sales = order_by_figures(Venta.objects.filter(documento="Factura"), "-resta", "numero")
    owing = filter_by_figures(Cliente.objects.all(), deuda__gt=0).order_by_figures("-deuda")
    figure_totals(Venta.objects.all(), "total_mc", "monto_iva")  # {"total_mc": ..., "monto_iva": ...}

or, on a with_figures() query set, the same names as methods.
"""

from __future__ import annotations

import functools
import inspect
import operator
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from decimal import Decimal
from numbers import Number
from typing import Any, cast

from django.core.exceptions import FieldDoesNotExist, FieldError
from django.db import connections, models, transaction
from django.db.models import F, Window
from django.db.models.functions import DenseRank
from django.utils.functional import cached_property as django_cached_property

from models_control_django.figures import figures_of, kept
from models_control_django.querysets import FiguresQuerySet

__all__ = ["FigureList", "FigureLookupError", "figure_names", "figure_ordered", "figure_totals", "filter_by_figures",
           "order_by_figures", "snapshot"]

#: Rows computed per batch: a few thousand, so that a piece's instances and
#: the rows the batch loads for them stay small next to the list's keys.
PIECE_ROWS = 2000


class FigureLookupError(FieldError):
    """An ordering or lookup naming no figure or field, or one a figure's
    values cannot take; the message names what exists."""


def _compare_in(value: Any, choices: Any) -> bool:
    return value in choices


def _compare_range(value: Any, bounds: Any) -> bool:
    return bool(bounds[0] <= value <= bounds[1])


#: The lookups a figure takes, compared as Python compares its values.
LOOKUPS: dict[str, Callable[[Any, Any], bool]] = {
    "exact": operator.eq, "gt": operator.gt, "gte": operator.ge, "lt": operator.lt, "lte": operator.le,
    "in": _compare_in, "range": _compare_range,
}


_names: dict[Any, Any] = {}


def _figure_names(model: type) -> tuple[str, ...]:
    found = dict.fromkeys(figures_of(model))
    for name in dir(model):
        try:
            value = inspect.getattr_static(model, name)
        except AttributeError:
            continue
        if isinstance(value, (functools.cached_property, django_cached_property)) or (
                isinstance(value, property) and not hasattr(models.Model, name)):
            try:
                model._meta.get_field(name)  # type: ignore[attr-defined]
            except FieldDoesNotExist:
                found[name] = None
    return tuple(sorted(found))


def figure_names(model: type) -> tuple[str, ...]:
    """The names a list of model can be ordered, filtered and totalled by:
    its declared figures and its other getters that are not fields (a
    cached_property that reads figures, such as a sale's ``deuda``, or a
    plain property)."""
    # What dir() and getattr_static see: the class, its bases and its metaclass.
    return kept(_names, model, (model, type(model)), _figure_names, model)


def _field_names(model: Any) -> list[str]:
    return sorted({f.name for f in model._meta.get_fields() if not f.auto_created or f.concrete})


def _unknown(model: Any, name: str, what: str) -> FigureLookupError:
    return FigureLookupError(
        f"cannot {what} {model.__name__} by {name!r}: it is neither a figure nor a field. "
        f"Figures: {', '.join(figure_names(model))}. Fields: {', '.join(_field_names(model))}.")


def _not_sliced(queryset: Any, what: str) -> None:
    if queryset.query.is_sliced:
        raise TypeError(f"Cannot {what} a query once a slice has been taken.")


def _kind(value: Any) -> str:
    if isinstance(value, str):
        return "text"
    # Decimal named as well: a second legacy sub-interpreter's numbers.Number
    # does not know it (the C decimal module registers it in the first only).
    if isinstance(value, (int, float, Decimal)) or isinstance(value, Number):
        return "number"
    return type(value).__name__


class _Lookup:
    """One figure lookup, ``resta__gte=100``: checked when made, applied to
    each row's value."""

    __slots__ = ("key", "name", "lookup", "value", "test", "kinds")

    def __init__(self, model: Any, key: str, name: str, lookup: str, value: Any) -> None:
        self.key, self.name, self.lookup, self.value = key, name, lookup, value
        test = LOOKUPS.get(lookup)
        if test is None:
            raise FigureLookupError(
                f"{key}: the figure {model.__name__}.{name} takes no lookup {lookup!r}. "
                f"Lookups: {', '.join(LOOKUPS)}.")
        if lookup == "in":
            if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
                raise FigureLookupError(f"{key}: 'in' takes a list of values, not {value!r}")
            self.value = value = list(value)
            kinds = {_kind(v) for v in value}
        elif lookup == "range":
            if isinstance(value, (str, bytes)) or not isinstance(value, Iterable) or len(list(value)) != 2:
                raise FigureLookupError(f"{key}: 'range' takes two bounds, (low, high), not {value!r}")
            self.value = value = tuple(value)
            kinds = {_kind(v) for v in value}
        else:
            kinds = {_kind(value)}
        self.test, self.kinds = test, kinds

    def matches(self, value: Any) -> bool:
        if _kind(value) not in self.kinds:
            raise FigureLookupError(
                f"{self.key}: the figure {self.name} gives {type(value).__name__} values "
                f"({value!r}), which cannot be compared with {self.value!r}")
        return self.test(value, self.value)


def _note(error: BaseException, text: str) -> None:
    """Says where error happened, keeping the error itself."""
    add = getattr(error, "add_note", None)
    if add is not None:
        add(text)
    else:  # Python 3.10: no notes; said in the message instead
        error.args = (*error.args, text)


def _row(obj: Any) -> str:
    return f"{type(obj).__name__} pk={obj.pk!r} ({obj})"


@contextmanager
def snapshot(using: str) -> Iterator[None]:
    """One consistent view of the database for the block: a transaction at
    REPEATABLE READ on PostgreSQL, one read transaction on SQLite. Inside a
    transaction of the caller's, the caller's isolation is kept (it cannot
    change once the transaction has run a query)."""
    connection = connections[using]
    if connection.in_atomic_block:
        yield
        return
    with transaction.atomic(using=using):
        if connection.vendor == "postgresql":
            with connection.cursor() as cursor:
                cursor.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")
        yield


def _own_ordering(queryset: Any) -> list[Any]:
    """What queryset orders by, the model's default included."""
    query = queryset.query
    if query.order_by:
        return list(query.order_by)
    if query.default_ordering and queryset.model._meta.ordering:
        return list(queryset.model._meta.ordering)
    return []


def _ends_in_pk(order: list[Any], model: Any) -> bool:
    if not order or not isinstance(order[-1], str):
        return False
    pk = model._meta.pk
    return order[-1].lstrip("-") in ("pk", pk.name, pk.attname)


def _page_names(queryset: Any) -> tuple[str, ...] | None:
    """The figures a with_figures() query set batches for the rows it loads
    (None: it batches nothing)."""
    names = getattr(queryset, "_mcb_figures", None)
    return tuple(names) if names is not None else None


class FigureList:
    """A query set's rows ordered and filtered by figures, totalled: lazy
    until its length, an item, a slice or its totals are asked for, then
    computed once, in pieces, in one snapshot.

    It is what Paginator, ListView and templates take (``len``, ``count()``,
    slices, iteration, ``model``); the instances of a slice are loaded by key
    and carry the values the list was ordered, filtered and totalled by, and
    the figures ``with_figures(*names)`` names are batched for them."""

    ordered = True  # Paginator warns of unordered lists

    def __init__(self, queryset: Any, ordering: tuple[Any, ...] = (), lookups: tuple[_Lookup, ...] = (),
                 totalled: tuple[str, ...] = (), page_figures: tuple[str, ...] | None = None) -> None:
        self.queryset = queryset
        self.model = queryset.model
        self._ordering = ordering
        self._lookups = lookups
        self._totalled = totalled
        self._page_figures = _page_names(queryset) if page_figures is None else page_figures
        self._keys: list[Any] | None = None
        self._values: dict[str, list[Any]] = {}

    # --- building -------------------------------------------------------

    def _with(self, **changes: Any) -> FigureList:
        made = FigureList(self.queryset, self._ordering, self._lookups, self._totalled, self._page_figures)
        for name, value in changes.items():
            setattr(made, name, value)
        return made

    def order_by_figures(self, *ordering: Any) -> FigureList:
        """Ordered by figures and fields, ``"-deuda", "cedula"``; replaces
        any ordering by figures before it, as order_by() does."""
        _split_ordering(self.queryset, ordering)
        return self._with(_ordering=tuple(ordering))

    def filter_by_figures(self, **lookups: Any) -> FigureList:
        """Only the rows whose figures match the lookups (``resta__gt=0``);
        lookups naming fields go to the query set's own filter."""
        queryset, found = _split_lookups(self.queryset, lookups)
        made = self._with(_lookups=self._lookups + found)
        made.queryset = queryset
        return made

    def with_figures(self, *names: str) -> FigureList:
        """The figures to batch for the instances of each slice or piece
        (every declared one when none is named)."""
        return self._with(_page_figures=names)

    # --- computing ------------------------------------------------------

    @property
    def figures_kept(self) -> tuple[str, ...]:
        """The figures whose values the list keeps for each of its rows."""
        _, figures = _split_ordering(self.queryset, self._ordering)
        names = [name for name, _ in figures] + [lookup.name for lookup in self._lookups] + list(self._totalled)
        return tuple(dict.fromkeys(names))

    def _computed(self) -> list[Any]:
        if self._keys is None:
            self._compute()
        assert self._keys is not None
        return self._keys

    def _compute(self) -> None:
        queryset = self.queryset
        terms = self._ordering
        is_figure = [_term(t)[0] in figure_names(self.model) for t in terms]
        # Field terms after the last figure term are the database's ordering,
        # ahead of the query set's own, so that ties of the figures keep it;
        # a field term before a figure term is ranked by the database.
        last = max((i for i, f in enumerate(is_figure) if f), default=-1)
        leading = {i: None for i in range(last) if not is_figure[i]}
        db_order = list(terms[last + 1:]) + _own_ordering(queryset)
        if not _ends_in_pk(db_order, self.model):
            db_order.append("pk")  # a total order: ties come in one order every time
        queryset = queryset.order_by(*db_order)
        kept = self.figures_kept
        lookups = [(lookup, kept.index(lookup.name)) for lookup in self._lookups]
        keys: list[Any] = []
        columns: list[list[Any]] = [[] for _ in kept]
        with snapshot(queryset.db):
            ranks = {i: _ranks(queryset, terms[i]) for i in leading}
            for piece in _pieces(queryset):
                _batch(piece, kept)
                for obj in piece:
                    try:
                        row = [getattr(obj, name) for name in kept]
                    except Exception as e:
                        _note(e, f"while computing the figures of {_row(obj)}")
                        raise
                    try:
                        if not all(lookup.matches(row[at]) for lookup, at in lookups):
                            continue
                    except FigureLookupError as e:
                        raise FigureLookupError(f"{e} (at {_row(obj)})") from None
                    keys.append(obj.pk)
                    for column, value in zip(columns, row):
                        column.append(value)
                del piece
        values = dict(zip(kept, columns))
        order = list(range(len(keys)))
        # A stable sort per term, last term first: each term orders what the
        # later ones left tied; reverse=True keeps ties in their order too.
        for i in range(last, -1, -1):
            name, descending = _term(terms[i])
            if is_figure[i]:
                key: Callable[[int], Any] = values[name].__getitem__
            else:
                by_key = ranks[i]
                key = cast(Callable[[int], Any], lambda at, by_key=by_key: by_key[keys[at]])
            try:
                order.sort(key=key, reverse=descending)
            except TypeError as e:
                kinds = sorted({type(v).__name__ for v in values.get(name, ())})
                raise TypeError(f"cannot order {self.model.__name__} by {name!r}: its values "
                                f"({', '.join(kinds)}) do not compare: {e}") from e
        self._keys = [keys[i] for i in order]
        self._values = {name: [column[i] for i in order] for name, column in values.items()}

    # --- what Paginator, ListView and templates use -------------------------

    def __len__(self) -> int:
        return len(self._computed())

    def count(self) -> int:
        return len(self._computed())

    def exists(self) -> bool:
        return bool(self._computed())

    def __bool__(self) -> bool:
        return bool(self._computed())

    def keys(self) -> list[Any]:
        """The primary keys of the list's rows, in its order."""
        return list(self._computed())

    def values_of(self, name: str) -> list[Any]:
        """The kept values of figure name, one per row in the list's order."""
        self._computed()
        if name not in self._values:
            raise FigureLookupError(f"the list keeps no values of {name!r}; it keeps "
                                    f"{', '.join(self._values) or 'none'}")
        return list(self._values[name])

    def __getitem__(self, k: Any) -> Any:
        keys = self._computed()
        if isinstance(k, slice):
            if (k.start is not None and k.start < 0) or (k.stop is not None and k.stop < 0):
                raise ValueError("Negative indexing is not supported.")
            positions = range(*k.indices(len(keys)))
            return self._load(positions)
        if not isinstance(k, int):
            raise TypeError(f"FigureList indices must be integers or slices, not {type(k).__name__}.")
        if k < 0:
            raise ValueError("Negative indexing is not supported.")
        found = self._load(range(k, k + 1)) if k < len(keys) else []
        if not found:
            raise IndexError("FigureList index out of range")
        return found[0]

    def __iter__(self) -> Iterator[Any]:
        keys = self._computed()
        for start in range(0, len(keys), PIECE_ROWS):
            yield from self._load(range(start, min(start + PIECE_ROWS, len(keys))))

    def _load(self, positions: range) -> list[Any]:
        """The rows at positions, loaded by key, with the list's kept values
        and the page's figures. A row deleted since the list was computed is
        left out."""
        keys = self._keys
        assert keys is not None
        wanted = [keys[i] for i in positions]
        if not wanted:
            return []
        by_key = {}
        for obj in _by_keys(self.queryset, wanted):
            by_key[obj.pk] = obj
        rows = []
        kept = list(self._values.items())
        for i, key in zip(positions, wanted):
            obj = by_key.get(key)
            if obj is None:
                continue
            for name, column in kept:
                obj.__dict__[name] = column[i]
            rows.append(obj)
        if self._page_figures is not None:
            _batch(rows, self._page_figures)
        return rows

    # --- totals ---------------------------------------------------------------

    def figure_totals(self, *names: str) -> dict[str, Any]:
        """{name: the sum of the figure over the list}, added in the list's
        order as sum() adds them, in the figures' own types (0 for an empty
        list, as sum gives)."""
        if not names:
            raise TypeError("figure_totals() names at least one figure")
        for name in names:
            _check_figure(self.model, name, "total")
        target = self
        if self._keys is None or any(name not in self._values for name in names):
            if self._keys is None:
                self._totalled = tuple(dict.fromkeys(self._totalled + names))
                target = self
            else:
                target = self._with(_totalled=tuple(dict.fromkeys(self._totalled + names)))
        target._computed()
        totals = {}
        for name in names:
            column = target._values[name]
            try:
                totals[name] = sum(column)
            except TypeError as e:
                _note(e, f"while adding up {self.model.__name__}.{name}, at row {_failed_at(column)} "
                         f"of the list (key {target._keys[_failed_at(column)]!r})")  # type: ignore[index]
                raise
        return totals

    def __repr__(self) -> str:
        state = f"{len(self._keys)} rows" if self._keys is not None else "not computed"
        return (f"<FigureList of {self.model.__name__}, ordering {list(self._ordering)}, "
                f"lookups {[f'{u.key}={u.value!r}' for u in self._lookups]}: {state}>")


def _failed_at(column: list[Any]) -> int:
    total: Any = 0
    for i, value in enumerate(column):
        try:
            total = total + value
        except TypeError:
            return i
    return len(column)


def _term(term: Any) -> tuple[str, bool]:
    if isinstance(term, str):
        return term.lstrip("-"), term.startswith("-")
    return "", False


def _check_figure(model: Any, name: str, what: str) -> None:
    if name not in figure_names(model):
        raise FigureLookupError(f"cannot {what} {model.__name__} by {name!r}: it is not a figure. "
                                f"Figures: {', '.join(figure_names(model))}.")


def _split_ordering(queryset: Any, ordering: Iterable[Any]) -> tuple[list[Any], list[tuple[str, bool]]]:
    """(field terms, figure terms) of an ordering; an unknown name raises,
    naming the figures and fields."""
    model = queryset.model
    fields: list[Any] = []
    figures: list[tuple[str, bool]] = []
    names = figure_names(model)
    for term in ordering:
        if not isinstance(term, str):
            fields.append(term)  # an expression: the database's
            continue
        name, descending = _term(term)
        if term == "?" or not name or term.startswith("--"):
            raise FigureLookupError(f"cannot order a list by figures at random or by {term!r}")
        if name in names:
            figures.append((name, descending))
            continue
        try:
            queryset.order_by(term)  # Django resolves the names here
        except FieldError:
            raise _unknown(model, name, "order") from None
        fields.append(term)
    return fields, figures


def _split_lookups(queryset: Any, lookups: dict[str, Any]) -> tuple[Any, tuple[_Lookup, ...]]:
    """The query set with the field lookups applied, and the figure lookups."""
    model = queryset.model
    names = figure_names(model)
    found = []
    fields = {}
    for key, value in lookups.items():
        name, _, lookup = key.partition("__")
        if name in names:
            found.append(_Lookup(model, key, name, lookup or "exact", value))
        else:
            fields[key] = value
    if fields:
        _not_sliced(queryset, "filter")
        try:
            queryset = queryset.filter(**fields)
        except FieldError:
            raise _unknown(model, next(iter(fields)).partition("__")[0], "filter") from None
    return queryset, tuple(found)


def _ranks(queryset: Any, term: Any) -> dict[Any, int]:
    """{key: rank} of each row by a field term as the database orders it
    (equal values share a rank), for a field ordered before a figure."""
    expression = F(term[1:]).desc() if term.startswith("-") else F(term).asc()
    ranked = queryset.order_by().annotate(_mcl_rank=Window(DenseRank(), order_by=expression))
    return dict(ranked.values_list("pk", "_mcl_rank"))


def _pieces(queryset: Any) -> Iterator[list[Any]]:
    """queryset's rows in pieces of PIECE_ROWS, streamed from one query."""
    return in_pieces(queryset.iterator(chunk_size=PIECE_ROWS))


def in_pieces(rows: Iterable[Any]) -> Iterator[list[Any]]:
    """rows in lists of PIECE_ROWS, the last one shorter."""
    piece: list[Any] = []
    for obj in rows:
        piece.append(obj)
        if len(piece) == PIECE_ROWS:
            yield piece
            piece = []
    if piece:
        yield piece


def _batch(rows: list[Any], names: tuple[str, ...]) -> None:
    if rows:
        from models_control_django import prefetch_figures

        prefetch_figures(rows, *names)


def _by_keys(queryset: Any, keys: list[Any]) -> Iterator[Any]:
    """The rows of queryset with these keys, loaded without the query set's
    own batch (the list batches them itself, after putting its values on
    them), in pieces the database takes."""
    limit = connections[queryset.db].features.max_query_params or len(keys)
    step = max(1, min(PIECE_ROWS, limit - 10))
    plain = queryset.order_by()
    for start in range(0, len(keys), step):
        yield from plain.filter(pk__in=keys[start:start + step]).iterator(chunk_size=step)


# --- for any query set ----------------------------------------------------------------


def _as_list(queryset: Any) -> FigureList:
    if isinstance(queryset, FigureList):
        return queryset
    if not isinstance(queryset, models.QuerySet):
        raise TypeError(f"expected a query set, not {type(queryset).__name__}")
    _not_sliced(queryset, "order or filter by figures")
    return FigureList(queryset)


def order_by_figures(queryset: Any, *ordering: Any) -> FigureList:
    """queryset's rows ordered by figures mixed with fields (``"-deuda",
    "cedula"``): the figure values compared as Python compares them, ties in
    the query set's own order, ``-`` descending (ties keep their order)."""
    return _as_list(queryset).order_by_figures(*ordering)


def filter_by_figures(queryset: Any, **lookups: Any) -> FigureList:
    """queryset's rows whose figures match the lookups (exact, gt, gte, lt,
    lte, in, range); lookups of fields filter the query set itself."""
    return _as_list(queryset).filter_by_figures(**lookups)


def figure_totals(queryset: Any, *names: str) -> dict[str, Any]:
    """{name: sum of the figure over queryset's rows, in its order}."""
    return _as_list(queryset).figure_totals(*names)


def figure_ordered(view: Any, get_queryset: Callable[[], Any]) -> Any:
    """For a list view: get_queryset() ordered by view.get_ordering(),
    which may name figures (a FigureList then) as well as fields."""
    ordering = view.get_ordering()
    if not ordering:
        return get_queryset()
    if isinstance(ordering, str):
        ordering = (ordering,)
    view.get_ordering = lambda: None  # the base view orders by nothing; done here
    try:
        queryset = get_queryset()
    finally:
        del view.get_ordering
    if not isinstance(queryset, models.QuerySet):
        return queryset
    if any(_term(term)[0] in figure_names(queryset.model) for term in ordering):
        return order_by_figures(queryset, *ordering)
    return queryset.order_by(*ordering)


class FigureListMethods:
    """The list operations as methods of a with_figures() query set."""

    def order_by_figures(self, *ordering: Any) -> FigureList:
        return order_by_figures(self, *ordering)

    def filter_by_figures(self, **lookups: Any) -> FigureList:
        return filter_by_figures(self, **lookups)

    def figure_totals(self, *names: str) -> dict[str, Any]:
        return figure_totals(self, *names)


for _name, _method in vars(FigureListMethods).items():
    # FiguresQuerySet (and every class made from it) takes the methods.
    if callable(_method) and not _name.startswith("_") and _name not in vars(FiguresQuerySet):
        setattr(FiguresQuerySet, _name, _method)
del _name, _method
