"""Figures for a whole list of instances in a fixed number of queries.

``prefetch_figures(instances, *names)`` has the module's own methods compute
every figure, one instance at a time, exactly as a read of the figure would.
What changes is who answers the queries the methods make: the batch passes
each method stand-ins for the classes it receives, and answers

- ``Model.objects.filter(<field>=k)``, where k is the int or str the method
  has just read from the instance's own field, with a real query set whose
  rows come from one grouped query ``filter(<field>__in=<k of every instance>)``;
  its ``aggregate(...)`` and ``count()`` from one grouped query with the same
  expressions, so the database's converters give the same types;
- any other filter, ``all()``, and the ``Conf`` callables, by running them
  once per batch (the company row, the payment types);
- the single-key ``SUM`` statements the methods send through ``connection``,
  by one ``... WHERE venta_id IN (...) GROUP BY venta_id`` per text, a key
  without rows answered ``(None,)`` as its own statement would be.

Anything else runs the real query. A figure that raises is left uncomputed,
so reading it afterwards raises as it would have. The figures are then the
instances' cached values; a batch reads the database once, so it is as fresh
as the moment it ran (see docs/batching.md).

Only the module's own methods, whose reads are known, are called with the
batch's view of an instance; any other getter runs on the instance itself,
and the figures it reads there come from the batch. Keys are grouped only
where the database compares them as Python does, sums over rows only where
their order cannot change them; otherwise, and for a key the database may
refuse, the real query runs.

The raw SQL goes through Django's ``connection``: for the length of a batch,
in the thread it runs in (Django keeps connections per thread), Django's
connection handler gives the default alias as a ``BatchedConnection``, whose
``cursor()`` answers the statements the batch recognises when called from
the batch's own context (a copy of the caller's) and is the connection's own
anywhere else. No module's namespace is written.
"""

from __future__ import annotations

import contextvars
import decimal
import functools
import re
from collections.abc import Iterable
from typing import Any, TypeVar

from django.apps import apps
from django.core.exceptions import FieldDoesNotExist, FieldError
from django.db import DEFAULT_DB_ALIAS, connections, models
from django.db import Error as DatabaseError
from django.db.models import Aggregate, Count, F, Q
from django.db.models.constants import LOOKUP_SEP
from django.db.models.query_utils import DeferredAttribute
from django.utils.functional import cached_property as django_cached_property

from models_control_django.contract import CONTRACTS, Contract, Use, contract_of
from models_control_django.figures import current_batch as _current
from models_control_django.figures import declared_figures, figure, registry
from models_control_django.querysets import (
    Answered,
    FiguresQuerySet,
    lazy_filter,
    loaded,
    orders_by_pk,
    plain_rows,
    unloaded,
    with_figures,
)

M = TypeVar("M")

__all__ = ["BatchedConnection", "FiguresQuerySet", "aprefetch_figures", "prefetch_figures", "with_figures"]


# --- the connection the raw SQL goes through ---------------------------------------


class BatchedConnection:
    """Stands for a connection: everything goes to the wrapped object, and
    ``cursor()`` does too unless the caller is computing figures in a batch,
    which then answers the statements it recognises and sends the rest to a
    real cursor."""

    __slots__ = ("_mcb_target",)

    def __init__(self, target: Any) -> None:
        object.__setattr__(self, "_mcb_target", target)

    def cursor(self, *args: Any, **kwargs: Any) -> Any:
        batch = _current.get()
        if batch is None or args or kwargs:
            return self._mcb_target.cursor(*args, **kwargs)
        return _Cursor(batch, self._mcb_target)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._mcb_target, name)

    def __setattr__(self, name: str, value: Any) -> None:
        setattr(self._mcb_target, name, value)

    def __delattr__(self, name: str) -> None:
        delattr(self._mcb_target, name)

    def __eq__(self, other: object) -> bool:
        return bool(self._mcb_target == other)

    def __hash__(self) -> int:
        return hash(self._mcb_target)

    def __repr__(self) -> str:
        return f"<BatchedConnection of {self._mcb_target!r}>"


# The module's single-key sums: SUM(<expression>) over one table, the key
# column last in the condition, bound as a parameter or written as digits.
_SUM = re.compile(
    r"SELECT SUM\((?P<expr>[A-Za-z0-9_ *+\-/().]+)\) FROM (?P<table>[A-Za-z_][A-Za-z0-9_]*)"
    r" where (?P<cond>(?:[A-Za-z_][A-Za-z0-9_]* and )*)(?P<col>[A-Za-z_][A-Za-z0-9_]*) = "
    r"(?:%s|(?P<digits>[0-9]+))",
    re.ASCII | re.IGNORECASE,
)


@functools.lru_cache(maxsize=64)
def _parsed(sql: str) -> tuple[str, str, str, str, str | None] | None:
    """The parts of a single-key sum (the methods send a few texts, many times)."""
    match = _SUM.fullmatch(sql)
    if match is None:
        return None
    return match["expr"].strip(), match["table"], match["cond"], match["col"], match["digits"]


_DIGITS = "0123456789"


@functools.lru_cache(maxsize=64)
def _parsed_text(text: str) -> tuple[str, str, str, str] | None:
    """The parts of a sum whose key is written as digits after text: the
    statements differ in their key only, so this is parsed once per text."""
    found = _parsed(text + "0")
    return None if found is None or found[4] is None else found[:4]


def _parts(sql: str) -> tuple[str, str, str, str, str | None] | None:
    """_parsed(sql), found for a key written as digits by the text before them."""
    text = sql.rstrip(_DIGITS)
    if len(text) < len(sql) and text.endswith(" "):
        found = _parsed_text(text)
        if found is not None:
            return (*found, sql[len(text):])
    return _parsed(sql)


class _Cursor:
    """A cursor of the batch: the sums it recognises are answered from the
    grouped statement, anything else goes to a real cursor opened on demand."""

    __slots__ = ("_batch", "_target", "_real", "_rows")

    def __init__(self, batch: _Batch, target: Any) -> None:
        self._batch, self._target = batch, target
        self._real: Any = None
        self._rows: list[tuple[Any, ...]] | None = None

    def _cursor(self) -> Any:
        if self._real is None:
            self._real = self._target.cursor()
        return self._real

    def __enter__(self) -> _Cursor:
        return self

    def __exit__(self, *exc: Any) -> None:
        real, self._real = self._real, None
        if real is not None:
            real.__exit__(*exc)

    def close(self) -> None:
        self.__exit__(None, None, None)

    def execute(self, sql: Any, params: Any = None) -> Any:
        # A statement answered already, found by its exact text and key.
        if params is None:
            found = self._batch.texts.get(sql)
        elif type(params) in (list, tuple) and len(params) == 1 and type(params[0]) is int:
            found = self._batch.texts.get((sql, params[0]))
        else:
            found = None
        if found is not None and found[0] is self._target:
            self._rows = [found[1]]
            return self
        answer = self._batch.raw_sum(self._target, sql, params)
        if answer is _OwnKey:
            self._rows = None
            try:
                return self._cursor().execute(sql, params)
            except DatabaseError as e:
                self._batch.own_errors[id(e)] = e
                raise
        if answer is None:
            self._rows = None
            return self._cursor().execute(sql, params)
        self._rows = [answer]
        return self

    def fetchone(self) -> Any:
        if self._rows is None:
            return self._cursor().fetchone()
        return self._rows.pop(0) if self._rows else None

    def fetchall(self) -> Any:
        if self._rows is None:
            return self._cursor().fetchall()
        rows, self._rows = self._rows, []
        return rows

    def __getattr__(self, name: str) -> Any:
        return getattr(self._cursor(), name)


# --- query sets answered by the batch ----------------------------------------------


def _chunks(keys: list[Any], limit: int | None) -> Iterable[list[Any]]:
    """keys in runs that fit a statement's parameter limit, with room for others."""
    size = max(1, limit - 50) if limit else len(keys) or 1
    for i in range(0, len(keys), size):
        yield keys[i:i + size]


# Django's own aggregates, whose construction from field names alone makes
# the plain aggregate of those fields.
_AGGREGATES = frozenset(getattr(models, name) for name in ("Sum", "Count", "Max", "Min", "Avg"))


_STR = frozenset({str})


def _plain_key(value: Any) -> Any:
    """A cheap key for a plain aggregate of fields, Sum("monto"): the methods
    make new ones at every call, and an expression's own hash is slow."""
    made = getattr(value, "_constructor_args", None) if type(value) in _AGGREGATES else None
    if (made is not None and not made[1] and set(map(type, made[0])) <= _STR
            and len(vars(value)) == _PLAIN_SIZE[type(value)] and value.filter is None and not value.distinct
            and value.default is None and not value.extra):
        # Made as Sum("monto") and left as made: its fields' names are the key.
        return (type(value), made[0])
    if (isinstance(value, Aggregate) and value.filter is None and not getattr(value, "distinct", True)
            and getattr(value, "default", True) is None and not value.extra
            and getattr(value, "order_by", None) is None and "output_field" not in vars(value)):
        # Django 5.2 keeps an empty slot for order_by among the sources.
        sources = [e for e in value.get_source_expressions() if e is not None]
        if all(type(e) is F for e in sources):
            return (type(value), tuple(e.name for e in sources))
    return value


def _plain_size(cls: Any) -> int:
    """How many attributes an aggregate made from one field name has."""
    return len(vars(cls("mcb_field")))


_PLAIN_SIZE = {cls: _plain_size(cls) for cls in _AGGREGATES}


def _objects(model: Any) -> Any:
    """The manager the methods use: the model's ``objects``."""
    return model.objects


def _frozen(args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    """A hashable key of a call's arguments, or None. Types are part of it:
    1, True and 1.0 are equal in Python, not to every database column."""
    if not kwargs:
        named: tuple[Any, ...] = ()
    elif len(kwargs) == 1:
        ((k, v),) = kwargs.items()
        named = ((k, type(v), _plain_key(v)),)
    else:
        named = tuple(sorted((k, type(v), _plain_key(v)) for k, v in kwargs.items()))
    key = (tuple((type(a), a) for a in args) if args else (), named)
    try:
        hash(key)
    except TypeError:
        return None
    return key


class _Once:
    """One query of the batch run at most once: its rows, its items, its count
    and each of its aggregates."""

    def __init__(self, batch: _Batch, qs: Any) -> None:
        self.batch, self.qs = batch, qs  # a real query set, run only as asked
        self._rows: list[Any] | None = None
        self._items: dict[int, Any] = {}
        self._count: int | None = None
        self._aggregates: dict[Any, dict[str, Any]] = {}

    def rows(self) -> list[Any]:
        if self._rows is None:
            self._rows = self.batch.rows_of(self.qs.model, list(self.qs))
        return list(self._rows)

    def in_query_order(self, rows: list[Any]) -> bool:
        return True  # the query's own rows

    def item(self, k: int) -> Any:
        if self._rows is not None:
            return self._rows[k]
        if k not in self._items:
            row = self.qs[k]
            self._items[k] = self.batch.rows_of(self.qs.model, [row])[0]
        return self._items[k]

    def count(self) -> int:
        if self._rows is not None:
            return len(self._rows)
        if self._count is None:
            self._count = self.qs.count()
        return self._count

    def aggregate(self, kwargs: dict[str, Any]) -> dict[str, Any] | None:
        key = _frozen((), kwargs)
        if key is None:
            return None
        if key not in self._aggregates:
            self._aggregates[key] = self.qs.aggregate(**kwargs)
        return dict(self._aggregates[key])


# What the database compares exactly as Python's == does. Integers: always,
# within 64 bits. Strings: SQLite's default BINARY collation and PostgreSQL's
# default (deterministic: equal only when byte-equal) on varchar and text
# columns without a db_collation; no other database's strings are grouped.
_INTEGER_FIELDS = frozenset({
    "AutoField", "BigAutoField", "SmallAutoField", "IntegerField", "BigIntegerField",
    "SmallIntegerField", "PositiveIntegerField", "PositiveBigIntegerField", "PositiveSmallIntegerField",
})
_INT64 = range(-2**63, 2**63)


def _key_type(field: Any, connection: Any) -> type | None:
    """int or str when the database's equality on field is Python's, else None."""
    if field.is_relation:
        field = field.target_field
    internal = field.get_internal_type()
    if internal in _INTEGER_FIELDS:
        return int
    if internal in ("CharField", "TextField") and getattr(field, "db_collation", None) is None:
        if connection.vendor == "sqlite":
            return str
        if connection.vendor == "postgresql" and str(field.db_type(connection)).startswith(("varchar", "text")):
            return str
    return None


def _refused(key: Any, vendor: str) -> bool:
    """A key the database may refuse (or read apart): it gets its own query,
    so that its failure is its instance's alone."""
    if type(key) is int:
        return key not in _INT64
    return vendor == "postgresql" and "\x00" in key


def _exact_sum(values: list[Any]) -> bool:
    """Whether adding values in any order gives the same result: ints and
    finite Decimals whose sums all fit the context's precision, with room for
    a method's own start value and rounding. Every partial sum is a multiple
    of the finest place and below len(values) times the largest value."""
    finest, largest = 0, -1
    for v in values:
        if type(v) is int or type(v) is bool:
            if v:
                largest = max(largest, len(str(abs(v))) - 1)
        elif type(v) is decimal.Decimal and v.is_finite():
            exponent = v.as_tuple().exponent
            if type(exponent) is int and exponent < finest:
                finest = exponent
            if v:
                largest = max(largest, v.adjusted())
        else:
            return False
    digits = largest + 1 + len(str(len(values))) - finest
    return digits + 6 <= decimal.getcontext().prec


def _float_fields(model: Any, names: Iterable[str]) -> bool:
    """True if any of the names is not a field of model or is a float field."""
    for name in names:
        try:
            field = model._meta.get_field(name)
        except FieldDoesNotExist:
            return True
        if field.get_internal_type() == "FloatField":
            return True
    return False


def _referenced(expression: Any) -> list[str] | None:
    """The field names an aggregate's expression reads, None if it reads
    anything else (a lookup across a relation, raw SQL)."""
    if type(expression) is F:
        return None if LOOKUP_SEP in expression.name else [expression.name]
    getter = getattr(expression, "get_source_expressions", None)
    if getter is None:
        return None
    found: list[str] = []
    for source in getter():
        if source is None:
            continue
        names = _referenced(source)
        if names is None:
            return None
        found += names
    return found


class _Grouped:
    """``filter(*args, <field>=k)`` for every key k of a group, from grouped
    queries over ``<field>__in``: rows, counts and aggregates, each loaded on
    first use."""

    def __init__(self, batch: _Batch, model: type[models.Model], args: tuple[Any, ...],
                 field: str, attname: str, keys: list[Any]) -> None:
        self.batch, self.model, self.args, self.field = batch, model, args, field
        self.attname, self.keys = attname, keys
        self.key_set = set(keys)
        # One type for all (_Group.keys): 1 and True are one set member, not one key.
        self.key_type = type(keys[0]) if keys else None
        self._rows: dict[Any, list[Any]] | None = None
        self.order_known = False
        # The group whose own rows, just loaded, are the rows asked for (a
        # page's sales by their ids): handed over instead of fetched again.
        self.own: _Group | None = None
        self._counts: dict[Any, int] | None = None
        self._aggregates: dict[Any, tuple[dict[Any, dict[str, Any]], dict[str, Any]]] = {}
        self._answers: dict[Any, _KeyAnswers] = {}
        # Set when the database matched a row to a key that Python does not:
        # the groups cannot be trusted.
        self.broken = False

    def close(self) -> None:
        self._answers.clear()  # each points back here
        self._rows = self._counts = None
        self._aggregates.clear()

    def answers(self, key: Any, read: tuple[str, ...]) -> _KeyAnswers:
        """The answers of one key, made once per batch."""
        found = self._answers.get((key, read))
        if found is None:
            found = self._answers[key, read] = _KeyAnswers(self, key, read)
        return found

    def _chunks(self) -> Iterable[list[Any]]:
        return _chunks(self.keys, connections[_objects(self.model).db].features.max_query_params)

    def _over(self, chunk: list[Any]) -> Any:
        manager = _objects(self.model)
        return manager.filter(*self.args, **{self.field + "__in": chunk})

    def _check(self, key: Any) -> None:
        if key not in self.key_set:
            self.broken = True

    def rows(self, key: Any) -> list[Any] | None:
        if self._rows is None and self.own is not None:
            rows = self.batch._rows
            self._rows = {inst.pk: [rows[id(inst)]] for inst in self.own.instances if inst.pk in self.key_set}
        if self._rows is None:
            fetched: list[Any] = []
            fields = self.batch.fields_read(self.model)
            # Only what the figures read: the other columns would be converted
            # for nothing (a read of one loads it, as Django does).
            names = None if fields is None else [
                f.attname for f in self.model._meta.concrete_fields
                if f.primary_key or f.attname == self.attname or f.attname in fields]
            for chunk in self._chunks():
                qs = self._over(chunk)
                self.order_known = orders_by_pk(qs)
                if not qs.ordered:
                    qs = qs.order_by("pk")  # some order; sums in it are checked (_KeyAnswers.rows)
                fetched.extend(loaded(qs, names))
            # One group for all the rows, so that their own figures are batched together.
            found: dict[Any, list[Any]] = {}
            for row, seen in zip(fetched, self.batch.rows_of(self.model, fetched)):
                k = getattr(row, self.attname)
                self._check(k)
                found.setdefault(k, []).append(seen)
            self._rows = found
        if self.broken:
            return None
        return list(self._rows.get(key, ()))

    def count(self, key: Any) -> int | None:
        if self._rows is not None and not self.broken:
            return len(self._rows.get(key, ()))
        if self._counts is None:
            counts: dict[Any, int] = {}
            for chunk in self._chunks():
                for row in self._over(chunk).order_by().values(self.attname).annotate(mcb_n=Count("*")):
                    self._check(row[self.attname])
                    counts[row[self.attname]] = row["mcb_n"]
            self._counts = counts
        if self.broken:
            return None
        return self._counts.get(key, 0)

    def aggregate(self, key: Any, kwargs: dict[str, Any]) -> dict[str, Any] | None:
        frozen = _frozen((), kwargs)
        if frozen is None or self.attname in kwargs:
            return None
        if frozen not in self._aggregates:
            for expression in kwargs.values():
                names = _referenced(expression)
                # A database adds floats in the order it meets the rows, which
                # a grouped query need not share with the key's own.
                if names is None or _float_fields(self.model, names):
                    return None
            groups: dict[Any, dict[str, Any]] = {}
            try:
                for chunk in self._chunks():
                    for row in self._over(chunk).order_by().values(self.attname).annotate(**kwargs):
                        k = row.pop(self.attname)
                        self._check(k)
                        groups[k] = row
            except (FieldError, ValueError, TypeError):
                return None  # not expressible per group (a name clash): each key asks alone
            # What the same expressions give over no rows, computed by Django without a query.
            empty = _objects(self.model).none().aggregate(**kwargs)
            self._aggregates[frozen] = (groups, empty)
        if self.broken:
            return None
        groups, empty = self._aggregates[frozen]
        return dict(groups.get(key, empty))


class _KeyAnswers:
    """The answers for one key of a grouped filter; None from the group sends
    the call to the real query."""

    def __init__(self, grouped: _Grouped, key: Any, read: tuple[str, ...]) -> None:
        self.grouped, self.key = grouped, key
        # What the method reads on each row (the contract's rows), to add up.
        self.read = read
        # The key's rows once they are known to give what its own query gives.
        self._checked: list[Any] | None = None

    def _real(self) -> Any:
        return _objects(self.grouped.model).filter(*self.grouped.args, **{self.grouped.field: self.key})

    def _in_order(self, rows: list[Any]) -> bool:
        """Whether the method gets the same from rows in the batch's order as
        in its own query's, which may differ where the order is not known."""
        if len(rows) < 2 or self.grouped.order_known:
            return True
        try:
            return all(_exact_sum([getattr(row, name) for row in rows]) for name in self.read)
        except Exception:
            return False  # which row raises first would depend on the order

    def rows(self) -> list[Any]:
        if self._checked is not None:
            return self._checked  # the callers only read it
        rows = self.grouped.rows(self.key)
        if rows is not None and self._in_order(rows):
            self._checked = rows
            return rows
        return self.real_rows()

    def in_query_order(self, rows: list[Any]) -> bool:
        """Whether rows, handed out by rows(), are in the order the key's own
        query gives: its real rows, or grouped ones whose order is fixed."""
        return rows is not self._checked or len(rows) < 2 or self.grouped.order_known

    def real_rows(self) -> list[Any]:
        return self.grouped.batch.rows_of(self.grouped.model, list(self._real()))

    def item(self, k: int) -> Any:
        rows = self._checked if self._checked is not None else self.grouped.rows(self.key)
        if rows is None or (len(rows) > 1 and not self.grouped.order_known):
            return self._real()[k]
        return rows[k]

    def count(self) -> int:
        n = self.grouped.count(self.key)
        return self._real().count() if n is None else n

    def aggregate(self, kwargs: dict[str, Any]) -> dict[str, Any] | None:
        return self.grouped.aggregate(self.key, kwargs)


class _OwnKey:
    """The real query of a key the database may refuse: what it raises is its
    instance's own failure, not the batch's."""

    def __init__(self, batch: _Batch, qs: Any) -> None:
        self.batch, self.qs = batch, qs

    def _run(self, call: Any) -> Any:
        try:
            return call()
        except DatabaseError as e:
            self.batch.own_errors[id(e)] = e
            raise

    def rows(self) -> list[Any]:
        return self._run(lambda: list(self.qs))

    def in_query_order(self, rows: list[Any]) -> bool:
        return True
    def item(self, k: int) -> Any:
        return self._run(lambda: self.qs[k])

    def count(self) -> int:
        return self._run(self.qs.count)

    def aggregate(self, kwargs: dict[str, Any]) -> dict[str, Any] | None:
        return self._run(lambda: self.qs.aggregate(**kwargs))


# --- stand-ins for the classes the methods receive ---------------------------------


class _Manager:
    """``objects`` of a model's stand-in: filter() and all() answered by the
    batch, anything else the real manager's."""

    def __init__(self, batch: _Batch, model: type[models.Model]) -> None:
        self._batch, self._model = batch, model
        # field -> the batch's groupings of filter(<field>=k), no other filter
        self._grouped: dict[str, list[_Grouped]] = {}
        # The queries run once per batch, by (field, flag) and for all():
        # filter(moneda_cambio=True), the company row.
        self._once: dict[Any, Any] = {}

    def filter(self, *args: Any, **kwargs: Any) -> Any:
        if not args and len(kwargs) == 1:
            for field, value in kwargs.items():
                if type(value) is bool:
                    once = self._once.get((field, value))
                    if once is not None:
                        return Answered(once, _objects(self._model), args, kwargs)
                    answered = self._batch.filter(self._model, args, kwargs)
                    if type(answered) is Answered:
                        self._once[field, value] = answered.answers
                    return answered
                # A key that one of the groupings made already holds: any of
                # them answers it exactly, whichever row it came from.
                for grouped in self._grouped.get(field, ()):
                    if type(value) is grouped.key_type and value in grouped.key_set and not grouped.broken:
                        computing = self._batch.computing
                        read = computing[-1][1].rows_read.get(self._model, ()) if computing else ()
                        return Answered(grouped.answers(value, read), _objects(self._model), args, kwargs)
        return self._batch.filter(self._model, args, kwargs, self._grouped)

    def all(self) -> Any:
        once = self._once.get(())
        if once is not None:
            return Answered(once, _objects(self._model), (), {})
        answered = self._batch.filter(self._model, (), {})
        if type(answered) is Answered:
            self._once[()] = answered.answers
        return answered

    def __getattr__(self, name: str) -> Any:
        return getattr(_objects(self._model), name)


class _ModelStandIn:
    def __init__(self, batch: _Batch, model: type[models.Model]) -> None:
        self.objects = _Manager(batch, model)
        self._model = model

    def __getattr__(self, name: str) -> Any:
        return getattr(self._model, name)


class _CallsOnce:
    """A configuration class whose callables each run once per batch for the
    same arguments (Conf reads the company row at every call)."""

    def __init__(self, batch: _Batch, target: Any) -> None:
        self._batch, self._target = batch, target

    def __getattr__(self, name: str) -> Any:
        value = getattr(self._target, name)
        if not callable(value) or isinstance(value, type):
            return value
        calls, target = self._batch.calls, id(self._target)

        def once(*args: Any, **kwargs: Any) -> Any:
            if not kwargs and len(args) == 1 and type(args[0]) is str:
                key: Any = (target, name, args[0])  # Conf.simbol(""), the methods' one call
            else:
                frozen = _frozen(args, kwargs)
                if frozen is None:
                    return value(*args, **kwargs)
                key = (target, name, frozen)
            found = calls.get(key, _MISSING)
            if found is _MISSING:
                found = calls[key] = value(*args, **kwargs)
            return found

        # Kept for the batch's length (no reference back to self): the next
        # read of name finds it without this call.
        self.__dict__[name] = once
        return once


# --- the instances, as the methods see them ----------------------------------------

# A figure of one of the module's methods, computed with the batch's view of
# the instance; any other cached getter, run on the instance; anything else.
_FIGURE, _CACHED, _OTHER = range(3)
_MISSING: Any = object()
_CACHED_TYPES = (functools.cached_property, django_cached_property)


def _kind(cls: type, name: str) -> tuple[int, Any]:
    for klass in cls.__mro__:
        value = vars(klass).get(name)
        if value is None and name not in vars(klass):
            continue
        if isinstance(value, figure) and _contract(value.method) is not None:
            return _FIGURE, value
        if isinstance(value, _CACHED_TYPES):
            return _CACHED, value
        return _OTHER, None
    return _OTHER, None


def _contract(method: Any) -> Contract | None:
    """The contract of one of the module's methods, or of a function standing
    for one under its qualified name (a rendition of it, as the benchmark's):
    the reads the batch can answer for."""
    found = contract_of(method)
    if found is None and getattr(method, "__module__", None) != "models_control":
        name = getattr(method, "__qualname__", None)
        found = CONTRACTS.get(name) if isinstance(name, str) else None
    return found


@functools.lru_cache(maxsize=None)
def _key_fields(cls: type) -> frozenset[str]:
    meta = getattr(cls, "_meta", None)
    if meta is None:
        return frozenset()
    return frozenset(f.attname for f in meta.concrete_fields)


@functools.lru_cache(maxsize=None)
def _rows_read(method: Any, arguments: tuple[Any, ...]) -> dict[Any, tuple[str, ...]]:
    """What a module method reads on the rows of each model it receives."""
    contract = _contract(method)
    found: dict[Any, tuple[str, ...]] = {}
    if contract is not None:
        for parameter, argument in zip(contract.parameters, arguments):
            found[argument] = found.get(argument, ()) + contract.models.get(parameter, Use()).rows
    return found


class _Group:
    """Instances of one model computed together: the keys a grouped query asks
    for are their values of one field."""

    def __init__(self, batch: _Batch, model: type, instances: list[Any]) -> None:
        self.batch, self.model, self.instances = batch, model, instances
        self._keys: dict[tuple[str, str], list[Any] | None] = {}
        # True when the instances are rows as the model's own query gives them.
        self.as_loaded = False

    def keys(self, attname: str, vendor: str) -> list[Any] | None:
        """The distinct keys of attname, None when they are of more than one
        type (the database may match both where Python does not)."""
        memo = (attname, vendor)
        if memo in self._keys:
            return self._keys[memo]
        seen: dict[Any, None] = {}
        types = set()
        for inst in self.instances:
            value = inst.__dict__.get(attname)  # a deferred field is not loaded for this
            if value is None:
                continue
            types.add(type(value))
            if type(value) in (int, str) and not _refused(value, vendor):
                seen[value] = None
        found = list(seen) if len(types) == 1 and types <= {int, str} else None
        self._keys[memo] = found
        return found


class _Row:
    """An instance as the module's methods see it in a batch. It shares the
    instance's own ``__dict__``, so that a read of a loaded field or of a
    figure already computed is a plain attribute read, with no Python call;
    only a miss reaches ``__getattr__``: a figure is computed with the batch's
    stand-ins, anything else is the instance's own."""

    __slots__ = ("_mcb_instance", "_mcb_group", "__dict__")

    def __init__(self, instance: Any, group: _Group) -> None:
        self._mcb_instance, self._mcb_group = instance, group
        self.__dict__ = instance.__dict__

    def __getattr__(self, name: str) -> Any:
        return _read(self, name)

    def __repr__(self) -> str:
        return f"<batched {self._mcb_instance!r}>"


class _SeparateRow:
    """The same for an instance whose class has a data descriptor under a name
    its ``__dict__`` holds (the descriptor wins there): every read is a call."""

    __slots__ = ("_mcb_instance", "_mcb_group")

    def __init__(self, instance: Any, group: _Group) -> None:
        self._mcb_instance, self._mcb_group = instance, group

    def __getattr__(self, name: str) -> Any:
        return _read(self, name)

    def __repr__(self) -> str:
        return f"<batched {self._mcb_instance!r}>"


def _read(row: Any, name: str) -> Any:
    inst = row._mcb_instance
    batch = row._mcb_group.batch
    kinds = batch.kinds
    found = kinds.get((type(inst), name))
    if found is None:
        found = kinds[type(inst), name] = _kind(type(inst), name)
    kind, attr = found
    if kind == _FIGURE:
        value = inst.__dict__.get(attr.attrname, _MISSING)
        if value is _MISSING:
            value = batch.compute(row, attr)
        return value
    # Fields, properties and other getters: the instance's own, its figures
    # read there computed in the batch (figure.__get__).
    return getattr(inst, name)


def _data_descriptors(cls: type) -> frozenset[str]:
    """Names whose class attribute takes precedence over the instance's dict
    and may give something else: a foreign key's id field, whose setter only
    clears a cache and whose getter gives the dict's value, is not one."""
    return frozenset(name for klass in cls.__mro__ for name, value in vars(klass).items()
                     if (hasattr(type(value), "__set__") or hasattr(type(value), "__delete__"))
                     and not (isinstance(value, DeferredAttribute) and type(value).__get__ is DeferredAttribute.__get__
                              and value.field.attname == name))


_NO_ARGS = ((), ())
# The key target of the raw statements: always the instance's own id.
_RAW = ("raw SQL",)


class _Computing:
    """A figure as a batch calls it: its stand-ins, what its method reads on
    the rows of each model, and where a key it queries with may come from."""

    __slots__ = ("attr", "stand_ins", "rows_read", "instance", "_orders")

    def __init__(self, batch: _Batch, attr: Any) -> None:
        self.attr = attr  # kept, so that its id stays its own for the batch's length
        self.stand_ins = tuple(batch.stand_in(a) for a in attr.arguments)
        self.rows_read = _rows_read(attr.method, attr.arguments)
        contract = _contract(attr.method)
        self.instance = contract.instance if contract is not None else ()
        self._orders: dict[Any, tuple[str, ...]] = {}

    def key_order(self, model: type, target: Any) -> tuple[str, ...]:
        """The instance's fields a method reads, as candidates for a key of
        target: the primary key first where target refers to it, last
        elsewhere (a sale's invoice number may equal its id)."""
        found = self._orders.get((model, target))
        if found is None:
            keys = _key_fields(model)
            pk = getattr(getattr(model, "_meta", None), "pk", None)
            pk_name = pk.attname if pk is not None else None
            read = [n for n in dict.fromkeys(self.instance) if n in keys and n != pk_name]
            if pk_name is not None and pk_name in self.instance:
                read.insert(0, pk_name) if _refers_to_pk(model, target) else read.append(pk_name)
            found = self._orders[model, target] = tuple(read)
        return found


def _refers_to_pk(model: type, target: Any) -> bool:
    """Whether a filter on target, (model class, field), compares with model's
    primary key (its own, or a foreign key to it); raw statements always do."""
    if target is _RAW:
        return True
    queried, field = target
    try:
        found = queried._meta.get_field(field)
    except (FieldDoesNotExist, AttributeError):
        return False
    if found.primary_key and issubclass(model, queried):
        return True
    related = getattr(found, "related_model", None)
    return bool(found.is_relation and isinstance(related, type) and issubclass(model, related)
                and getattr(found, "target_field", None) is not None and found.target_field.primary_key)


class _Batch:
    def __init__(self) -> None:
        self.failed: dict[tuple[int, str], BaseException] = {}
        # Errors of keys the database refused, by id: their instance's own.
        self.own_errors: dict[int, BaseException] = {}
        self.calls: dict[Any, Any] = {}
        self.kinds: dict[tuple[type, str], tuple[int, Any]] = {}
        # The rows being computed, innermost last, with their figure's _Computing.
        self.computing: list[tuple[Any, _Computing]] = []
        self._rows: dict[int, _Row | _SeparateRow] = {}
        self._stand_ins: dict[int, tuple[Any, Any]] = {}
        self._arguments: dict[int, _Computing] = {}
        self._vendors: dict[str, str] = {}
        self._fields_read: dict[Any, tuple[str, ...] | None] = {}
        self._descriptors: dict[type, frozenset[str]] = {}
        self._figures: dict[type, bool] = {}  # whether a model declares figures
        self._once: dict[Any, _Once] = {}
        self._grouped: dict[Any, _Grouped | None] = {}
        self._sums: dict[Any, dict[Any, tuple[Any, ...]] | None] = {}
        # statement text -> (connection, its row), for the grouped sums' keys
        self.texts: dict[Any, tuple[Any, tuple[Any, ...]]] = {}
        self._groups: list[_Group] = []

    def close(self) -> None:
        """Drops what the batch holds: its rows, answers and failures point
        back at it, and would otherwise be left to the cyclic collector."""
        for grouped in self._grouped.values():
            if grouped is not None:
                grouped.close()
        for held in (self.failed, self.own_errors, self.calls, self.kinds, self._rows, self._stand_ins,
                     self._arguments, self._vendors, self._fields_read, self._descriptors, self._figures, self._once, self._grouped, self._sums, self.texts):
            held.clear()
        self._groups.clear()
        self.computing.clear()

    # instances and figures

    def group(self, model: type, instances: list[Any]) -> _Group:
        group = _Group(self, model, instances)
        self._groups.append(group)  # keeps the instances alive for the ids below
        return group

    def row(self, instance: Any, group: _Group) -> Any:
        cls = type(instance)
        overridden = self._descriptors.get(cls)
        if overridden is None:
            overridden = self._descriptors[cls] = _data_descriptors(cls)
        kind = _Row if overridden.isdisjoint(instance.__dict__) else _SeparateRow
        row = self._rows[id(instance)] = kind(instance, group)
        return row

    def rows_of(self, model: type, rows: list[Any]) -> list[Any]:
        """Rows that a method receives from a query: those of a model with
        figures compute them in this batch too (a client reads its sales')."""
        if not rows:
            return rows
        figures = self._figures.get(model)
        if figures is None:
            figures = self._figures[model] = bool(declared_figures(model))
        if not figures:
            return rows
        group = self.group(model, rows)
        return [self.row(row, group) for row in rows]

    def read(self, instance: Any, attr: figure[Any]) -> Any:
        """A figure read on an instance itself while the batch runs (by a
        getter that is not one of the module's methods)."""
        row = self._rows.get(id(instance))
        if row is None or row._mcb_instance is not instance or (
                id(attr) not in self._arguments and _contract(attr.method) is None):
            return attr.method(instance, *attr.arguments)
        return self.compute(row, attr)

    def compute(self, row: Any, attr: Any) -> Any:
        inst = row._mcb_instance
        name = attr.attrname
        cached = inst.__dict__
        if name in cached:
            return cached[name]
        if self.failed:
            failure = self.failed.get((id(inst), name))
            if failure is not None:
                raise failure
        found = self._arguments.get(id(attr))
        if found is None:
            found = self._arguments[id(attr)] = _Computing(self, attr)
        computing = self.computing
        computing.append((row, found))
        try:
            value = attr.method(row, *found.stand_ins)
        except Exception as e:
            self.failed[id(inst), name] = e
            raise
        finally:
            computing.pop()
        cached[name] = value
        return value

    def stand_in(self, argument: Any) -> Any:
        found = self._stand_ins.get(id(argument))
        if found is None:
            if isinstance(argument, type) and issubclass(argument, models.Model):
                stand_in: Any = _ModelStandIn(self, argument)
            else:
                stand_in = _CallsOnce(self, argument)
            found = self._stand_ins[id(argument)] = (argument, stand_in)
        return found[1]

    def key_source(self, value: Any, target: Any) -> tuple[_Group, list[str]] | None:
        """The group of the row being computed and its fields that hold value
        (type and value equal), in the order the method's reads make likely
        for target: any of them gives the same answers, since a grouped
        query over a field's keys answers each of its keys exactly."""
        if not self.computing or type(value) not in (int, str):
            return None
        row, computing = self.computing[-1]
        values = row._mcb_instance.__dict__
        found = [name for name in computing.key_order(row._mcb_group.model, target)
                 if type(values.get(name)) is type(value) and values[name] == value]
        return (row._mcb_group, found) if found else None

    def fields_read(self, model: Any) -> tuple[str, ...] | None:
        """The fields that the figures of the batch's models read on rows of
        model, when that is all they read of them (no property, no figure of
        their own); else None."""
        found = self._fields_read.get(model, _MISSING)
        if found is _MISSING:
            found = self._fields_read[model] = _fields_read(model)
        return found

    def vendor(self, alias: str) -> str:
        found = self._vendors.get(alias)
        if found is None:
            found = self._vendors[alias] = connections[alias].vendor
        return found

    def _read_on(self, model: Any) -> tuple[str, ...]:
        if not self.computing:
            return ()
        return self.computing[-1][1].rows_read.get(model, ())

    # queries

    def filter(self, model: type[models.Model], args: tuple[Any, ...], kwargs: dict[str, Any],
               made: dict[str, list[_Grouped]] | None = None) -> Any:
        manager = _objects(model)
        if args and not all(isinstance(a, Q) for a in args):
            return manager.filter(*args, **kwargs)
        if len(kwargs) == 1:
            ((field, value),) = kwargs.items()
            if (type(value) is int and _refused(value, "")) or (
                    type(value) is str and _refused(value, self.vendor(manager.db))):
                return Answered(_OwnKey(self, manager.filter(*args, **kwargs)), manager, args, kwargs)
            grouped = self._grouped_for(model, args, field, value)
            if grouped is not None:
                if made is not None and not args:
                    known = made.setdefault(field, [])
                    if grouped not in known:
                        known.append(grouped)
                return Answered(grouped.answers(value, self._read_on(model)), manager, args, kwargs)
        key = _frozen(args, kwargs)
        if key is None:
            return lazy_filter(manager, args, kwargs)
        key = (model, key)
        once = self._once.get(key)
        if once is None:
            once = self._once[key] = _Once(self, manager.filter(*args, **kwargs))
        return Answered(once, manager, args, kwargs)

    def _grouped_for(self, model: type[models.Model], args: tuple[Any, ...], field: str,
                     value: Any) -> _Grouped | None:
        source = self.key_source(value, (model, field))
        if source is None:
            return None
        group, names = source
        frozen = _frozen(args, {}) if args else _NO_ARGS
        if frozen is None:
            return None
        # A field grouped already for this query first: its keys hold value.
        for name in names:
            key = (model, frozen, field, id(group), name)
            grouped = self._grouped.get(key, _MISSING)
            if grouped is not _MISSING:
                break
        else:
            name = names[0]
            key = (model, frozen, field, id(group), name)
            grouped = self._grouped[key] = self._new_grouped(model, args, field, group, name)
        if grouped is None or grouped.broken or value not in grouped.key_set:
            return None
        return grouped

    def _new_grouped(self, model: type[models.Model], args: tuple[Any, ...], field: str, group: _Group,
                     name: str) -> _Grouped | None:
        """Checked once per batch: a key is kept only for a field that passed."""
        if LOOKUP_SEP in field:
            return None
        try:
            target: Any = model._meta.get_field(field)
        except FieldDoesNotExist:
            return None
        if not getattr(target, "concrete", False) or target.many_to_many:
            return None
        connection = connections[_objects(model).db]
        keys = group.keys(name, connection.vendor)
        if keys is not None and keys and type(keys[0]) is not _key_type(target, connection):
            keys = None
        grouped = None if keys is None else _Grouped(self, model, args, field, target.attname, keys)
        if grouped is not None and not args and group.as_loaded and model is group.model \
                and target.primary_key and name == target.attname:
            grouped.own = group
        return grouped

    def raw_sum(self, target: Any, sql: Any, params: Any) -> Any:
        """The row of a recognised single-key sum, from its grouped statement;
        None for any other statement, _OwnKey for a key the database may refuse."""
        match = _parts(sql) if type(sql) is str else None
        if match is None:
            return None
        expr, table, cond, col, digits = match
        if digits is not None:
            if params:
                return None
            key: Any = int(digits)
        elif isinstance(params, (list, tuple)) and len(params) == 1:
            key = params[0]
        else:
            return None
        if type(key) is not int:
            return None
        vendor = getattr(target, "vendor", "")
        if _refused(key, vendor):
            return _OwnKey
        source = self.key_source(key, _RAW)
        if source is None:
            return None
        group, names = source
        for name in names:
            memo = (id(target), expr, table, cond, col, id(group), name)
            answers = self._sums.get(memo, _MISSING)
            if answers is not _MISSING:
                break
        else:
            name = names[0]
            memo = (id(target), expr, table, cond, col, id(group), name)
            answers = self._sums[memo] = self._grouped_sums(target, vendor, group, name, expr, table, cond, col)
            if answers is not None:
                # The other keys' statements, as the methods write them: found by their text.
                if digits is None:
                    for k, row in answers.items():
                        self.texts[sql, k] = (target, row)
                else:
                    text = sql[:len(sql) - len(digits)]
                    for k, row in answers.items():
                        if k >= 0:
                            self.texts[text + str(k)] = (target, row)
        return None if answers is None else answers.get(key)

    def _grouped_sums(self, target: Any, vendor: str, group: _Group, name: str, expr: str, table: str,
                      cond: str, col: str) -> dict[Any, tuple[Any, ...]] | None:
        keys = group.keys(name, vendor)
        if keys is None or (keys and type(keys[0]) is not int):
            return None
        columns = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", expr + " " + cond)) - {"and", "AND"}
        if _float_columns(table, columns | {col}):
            return None  # a database adds floats in the order it meets the rows
        answers: dict[Any, tuple[Any, ...]] = {}
        limit = getattr(getattr(target, "features", None), "max_query_params", None)
        for chunk in _chunks(keys, limit):
            # expr, table, cond and col are the method's own fixed text
            # (checked by _SUM); the keys go as parameters.
            grouped_sql = "SELECT %s, SUM(%s) FROM %s WHERE %s%s IN (%s) GROUP BY %s" % (
                col, expr, table, cond, col, ", ".join(["%s"] * len(chunk)), col)
            with target.cursor() as cursor:
                cursor.execute(grouped_sql, chunk)
                for k, total in cursor.fetchall():
                    answers[k] = (total,)
        return {k: answers.get(k, (None,)) for k in keys}


def _fields_read(model: Any) -> tuple[str, ...] | None:
    if declared_figures(model):
        return None  # rows that compute figures of their own read what their methods read
    meta = getattr(model, "_meta", None)
    if meta is None:
        return None
    read: set[str] = set()
    for other in registry(model).get_models():
        for fig in declared_figures(other).values():
            if _contract(fig.method) is not None:
                read.update(_rows_read(fig.method, fig.arguments).get(model, ()))
    plain = {f.attname for f in meta.concrete_fields if not f.is_relation}
    for name in read:
        # A field read through Django's own descriptor, not a property over it.
        if name not in plain or not isinstance(_class_attribute(model, name), DeferredAttribute):
            return None
    return tuple(sorted(read))


def _class_attribute(cls: type, name: str) -> Any:
    for klass in cls.__mro__:
        if name in vars(klass):
            return vars(klass)[name]
    return None


def _float_columns(table: str, columns: set[str]) -> bool:
    """True unless table is a model's and every column one of its non-float fields."""
    for model in apps.get_models(include_auto_created=True):
        if model._meta.db_table.lower() == table.lower():
            by_column = {f.column.lower(): f for f in model._meta.concrete_fields}
            return any(c.lower() not in by_column or by_column[c.lower()].get_internal_type() == "FloatField"
                       for c in columns)
    return True


# --- the public entry points -------------------------------------------------------


def _wanted(model: type, names: tuple[str, ...]) -> list[str]:
    """The names to compute on model: all its declared figures when none is
    given; of those given, the cached ones (a figure, functools' or Django's
    cached_property). A plain property keeps no value, so there is nothing to
    prefetch."""
    if not names:
        return list(declared_figures(model))
    wanted = []
    for name in names:
        if not any(name in vars(klass) for klass in model.__mro__):
            raise ValueError(f"{model.__name__} has no figure {name!r}")
        if isinstance(getattr(model, name, None), figure) or _kind(model, name)[0] in (_FIGURE, _CACHED):
            wanted.append(name)
    return wanted


def prefetch_figures(instances: Iterable[M], *names: str) -> list[M]:
    """Computes the named figures (every declared figure when none is named)
    of all the instances, and the figures they read, in a number of queries
    that does not depend on how many instances there are; each value is kept
    as the instance's cached figure. Returns the instances as a list.

    A figure that raises is left uncomputed, so that reading it raises as it
    would have. A database error ends the batch and propagates, unless it is
    that of a key the database refused, which fails its instance alone."""
    # A query set loaded here gives rows as its model's query does.
    return _prefetch(instances, names, unloaded(instances) and plain_rows(instances))


def prefetch_loaded(instances: list[Any], names: tuple[str, ...], plain: bool) -> None:
    """prefetch_figures for the rows a query set has just loaded, unchanged
    since: if plain, the batch hands them over where a method asks for them
    by id."""
    _prefetch(instances, names, plain)


def _prefetch(instances: Iterable[M], names: tuple[str, ...], loaded: bool) -> list[M]:
    rows = list(instances)
    by_model: dict[type, list[Any]] = {}
    seen: set[int] = set()
    for inst in rows:
        if id(inst) not in seen:
            seen.add(id(inst))
            by_model.setdefault(type(inst), []).append(inst)
    work = [(model, insts, _wanted(model, names)) for model, insts in by_model.items()]
    if not any(wanted for _, _, wanted in work):
        return rows
    # Every connection made here, so that none is made (and left behind) in
    # the batch's own context.
    for alias in connections:
        connections[alias]
    contextvars.copy_context().run(_run, work, loaded)
    return rows


def _as_loaded(model: Any, instances: list[Any]) -> bool:
    """Whether instances, just loaded, are what ``model.objects.filter(pk=...)``
    would give: every field loaded, from the database it reads, through a
    manager that adds no filter of its own."""
    manager = getattr(model, "objects", None)
    if manager is None or getattr(type(manager), "get_queryset", None) is not models.Manager.get_queryset:
        return False
    db = manager.db
    fields = frozenset(f.attname for f in model._meta.concrete_fields)
    return all(inst._state.db == db and inst.__dict__.keys() >= fields for inst in instances)


def _run(work: list[tuple[type, list[Any], list[str]]], loaded: bool = False) -> None:
    """The batch, in a context of its own. Django keeps its connections per
    thread (per context under an event loop): the default one is wrapped
    there for the length of the batch, and only there."""
    batch = _Batch()
    _current.set(batch)
    default = connections[DEFAULT_DB_ALIAS]
    if isinstance(default, BatchedConnection):
        try:
            _compute(batch, work, loaded)  # a batch started by a figure of another
        finally:
            batch.close()
        return
    wrapper = BatchedConnection(default)
    connections[DEFAULT_DB_ALIAS] = wrapper  # type: ignore[assignment]
    try:
        _compute(batch, work, loaded)
    finally:
        if connections[DEFAULT_DB_ALIAS] is wrapper:
            connections[DEFAULT_DB_ALIAS] = default
        batch.close()


def _compute(batch: _Batch, work: list[tuple[type, list[Any], list[str]]], loaded: bool) -> None:
    for model, insts, wanted in work:
        group = batch.group(model, insts)
        group.as_loaded = loaded and _as_loaded(model, insts)
        # The module's figures computed at once, any other cached getter read.
        figures = [(name, _kind(model, name)) for name in wanted]
        for row in [batch.row(inst, group) for inst in insts]:  # all first: own rows are handed over
            for name, (kind, attr) in figures:
                try:
                    if kind == _FIGURE:
                        batch.compute(row, attr)
                    else:
                        getattr(row, name)
                except DatabaseError as e:
                    if id(e) not in batch.own_errors:
                        raise
                except Exception:
                    pass  # left uncomputed: a read raises it anew


async def aprefetch_figures(instances: Iterable[M], *names: str) -> list[M]:
    """prefetch_figures for async code, as aprefetch_related_objects is to
    prefetch_related_objects."""
    from asgiref.sync import sync_to_async

    return await sync_to_async(prefetch_figures)(instances, *names)
