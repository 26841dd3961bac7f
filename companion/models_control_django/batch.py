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

The raw SQL is reached through the name ``connection`` in the namespace of
each figure's method, which the methods look up at every call: while a
batch runs it is wrapped in ``BatchedConnection``, whose ``cursor()`` is the
wrapped connection's own ``cursor()`` unless the calling context is inside
a batch; the last batch to end puts the module's own back. The batch in progress is a context variable, so it is confined to
its thread and its asyncio task.
"""

from __future__ import annotations

import contextvars
import functools
import re
import sys
import threading
from collections.abc import Iterable
from typing import Any, TypeVar

from django.core.exceptions import FieldDoesNotExist, FieldError
from django.db import Error as DatabaseError
from django.db import connections, models
from django.db.models import Aggregate, Count, F, Q
from django.db.models.constants import LOOKUP_SEP

from models_control_django.figures import declared_figures, figure

M = TypeVar("M")

_current: contextvars.ContextVar[_Batch | None] = contextvars.ContextVar(
    "models_control_django_batch", default=None)


# --- the connection the raw SQL goes through ---------------------------------------


class BatchedConnection:
    """Stands for a module's ``connection``: everything goes to the wrapped
    object, and ``cursor()`` does too unless the caller is computing figures
    in a batch, which then answers the statements it recognises."""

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


_install_lock = threading.Lock()
# id(module) -> [module, its wrapper, batches using it]
_installed: dict[int, list[Any]] = {}


def reach_connection(module: Any) -> None:
    """Wraps ``module.connection`` in a BatchedConnection while a batch uses
    it. The batch does this for the module of every method it runs and calls
    ``release_connection`` when it ends, so outside every batch the module's
    namespace holds its own ``connection`` again. A module that replaces its
    ``connection`` meanwhile just goes unbatched."""
    with _install_lock:
        entry = _installed.get(id(module))
        if entry is not None:
            entry[2] += 1
            return
        target = getattr(module, "connection", None)
        if target is None or isinstance(target, BatchedConnection):
            return
        wrapper = BatchedConnection(target)
        module.connection = wrapper
        _installed[id(module)] = [module, wrapper, 1]


def release_connection(module: Any) -> None:
    with _install_lock:
        entry = _installed.get(id(module))
        if entry is None:
            return
        entry[2] -= 1
        if entry[2] > 0:
            return
        del _installed[id(module)]
        wrapper = entry[1]
        if getattr(module, "connection", None) is wrapper:
            module.connection = wrapper._mcb_target


def _module_of(method: Any) -> Any:
    owner = getattr(method, "__objclass__", None)
    name = getattr(method, "__module__", None) or getattr(owner, "__module__", None)
    return sys.modules.get(name) if name else None


# The module's single-key sums: SUM(<expression>) over one table, the key
# column last in the condition, bound as a parameter or written as digits.
_SUM = re.compile(
    r"SELECT SUM\((?P<expr>[A-Za-z0-9_ *+\-/().]+)\) FROM (?P<table>[A-Za-z_][A-Za-z0-9_]*)"
    r" where (?P<cond>(?:[A-Za-z_][A-Za-z0-9_]* and )*)(?P<col>[A-Za-z_][A-Za-z0-9_]*) = "
    r"(?:%s|(?P<digits>[0-9]+))",
    re.ASCII | re.IGNORECASE,
)


class _Cursor:
    """A cursor of the batch: the sums it recognises are answered from the
    grouped statement, anything else goes to a real cursor opened on demand."""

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
        answer = self._batch.raw_sum(self._target, sql, params)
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


_mixed_classes: dict[tuple[type, type], type] = {}


def _mixed(mixin: type, prefix: str, base: type) -> type:
    """base's query set class with mixin in front, made once per pair."""
    if issubclass(base, mixin):
        return base
    found = _mixed_classes.get((mixin, base))
    if found is None:
        found = _mixed_classes[mixin, base] = type(prefix + base.__name__, (mixin, base), {"__module__": __name__})
    return found


def _chunks(keys: list[Any], limit: int | None) -> Iterable[list[Any]]:
    """keys in runs that fit a statement's parameter limit, with room for others."""
    size = max(1, limit - 50) if limit else len(keys) or 1
    for i in range(0, len(keys), size):
        yield keys[i:i + size]


def _answered(qs: Any, answers: Any) -> Any:
    qs.__class__ = _mixed(_BatchedQuerySet, "Batched", type(qs))
    qs._mcb_answers = answers
    return qs


def _plain_key(value: Any) -> Any:
    """A cheap key for a plain aggregate of fields, Sum("monto"): the methods
    make new ones at every call, and an expression's own hash is slow."""
    if (isinstance(value, Aggregate) and value.filter is None and not getattr(value, "distinct", True)
            and getattr(value, "default", True) is None and not value.extra):
        sources = value.get_source_expressions()
        if all(type(e) is F for e in sources):
            return (type(value), tuple(e.name for e in sources))
    return value


def _objects(model: Any) -> Any:
    """The manager the methods use: the model's ``objects``."""
    return model.objects


def _frozen(args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    """A hashable key of a call's arguments, or None."""
    key = (args, tuple(sorted((k, _plain_key(v)) for k, v in kwargs.items())))
    try:
        hash(key)
    except TypeError:
        return None
    return key


class _Once:
    """One query of the batch run at most once: its rows, its items, its count
    and each of its aggregates."""

    def __init__(self, batch: _Batch, qs: Any) -> None:
        self.batch, self.qs = batch, qs
        self._rows: list[Any] | None = None
        self._items: dict[int, Any] = {}
        self._count: int | None = None
        self._aggregates: dict[Any, dict[str, Any]] = {}

    def rows(self) -> list[Any]:
        if self._rows is None:
            self._rows = self.batch.rows_of(self.qs.model, list(self.qs))
        return list(self._rows)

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


class _Grouped:
    """``filter(*args, <field>=k)`` for every key k of a group, from grouped
    queries over ``<field>__in``: rows, counts and aggregates, each loaded on
    first use."""

    def __init__(self, batch: _Batch, model: type[models.Model], args: tuple[Any, ...],
                 field: str, attname: str, keys: list[Any]) -> None:
        self.batch, self.model, self.args, self.field = batch, model, args, field
        self.attname, self.keys = attname, keys
        self.key_set = set(keys)
        self._rows: dict[Any, list[Any]] | None = None
        self._counts: dict[Any, int] | None = None
        self._aggregates: dict[Any, tuple[dict[Any, dict[str, Any]], dict[str, Any]]] = {}
        # Set when the database matched a row to a key that Python does not
        # (a collation looser than ==): the groups cannot be trusted.
        self.broken = False

    def _chunks(self) -> Iterable[list[Any]]:
        return _chunks(self.keys, connections[_objects(self.model).db].features.max_query_params)

    def _over(self, chunk: list[Any]) -> Any:
        manager = _objects(self.model)
        return manager.filter(*self.args, **{self.field + "__in": chunk})

    def _check(self, key: Any) -> None:
        if key not in self.key_set:
            self.broken = True

    def rows(self, key: Any) -> list[Any] | None:
        if self._rows is None:
            loaded: list[Any] = []
            for chunk in self._chunks():
                qs = self._over(chunk)
                if not qs.ordered:
                    qs = qs.order_by("pk")  # the order a key's own query gives in practice
                loaded.extend(qs)
            # One group for all the rows, so that their own figures are batched together.
            found: dict[Any, list[Any]] = {}
            for row, seen in zip(loaded, self.batch.rows_of(self.model, loaded)):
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

    def __init__(self, grouped: _Grouped, key: Any, qs: Any) -> None:
        self.grouped, self.key, self.qs = grouped, key, qs

    def _real(self) -> Any:
        return _objects(self.qs.model).filter(*self.grouped.args, **{self.grouped.field: self.key})

    def rows(self) -> list[Any]:
        rows = self.grouped.rows(self.key)
        return list(self._real()) if rows is None else rows

    def item(self, k: int) -> Any:
        rows = self.grouped.rows(self.key)
        return self._real()[k] if rows is None else rows[k]

    def count(self) -> int:
        n = self.grouped.count(self.key)
        return self._real().count() if n is None else n

    def aggregate(self, kwargs: dict[str, Any]) -> dict[str, Any] | None:
        return self.grouped.aggregate(self.key, kwargs)


# --- stand-ins for the classes the methods receive ---------------------------------


class _Manager:
    """``objects`` of a model's stand-in: filter() and all() answered by the
    batch, anything else the real manager's."""

    def __init__(self, batch: _Batch, model: type[models.Model]) -> None:
        self._batch, self._model = batch, model

    def filter(self, *args: Any, **kwargs: Any) -> Any:
        return self._batch.filter(self._model, args, kwargs)

    def all(self) -> Any:
        return self._batch.filter(self._model, (), {})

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
        calls = self._batch.calls

        def once(*args: Any, **kwargs: Any) -> Any:
            key = _frozen(args, kwargs)
            if key is None:
                return value(*args, **kwargs)
            key = (id(self._target), name, key)
            if key not in calls:
                calls[key] = value(*args, **kwargs)
            return calls[key]

        return once


# --- the instances, as the methods see them ----------------------------------------

_FIGURE, _CACHED, _OTHER = range(3)


def _kind(cls: type, name: str) -> tuple[int, Any]:
    for klass in cls.__mro__:
        value = vars(klass).get(name)
        if value is None and name not in vars(klass):
            continue
        if isinstance(value, figure):
            return _FIGURE, value
        if isinstance(value, functools.cached_property):
            return _CACHED, value
        return _OTHER, None
    return _OTHER, None


@functools.lru_cache(maxsize=None)
def _key_fields(cls: type) -> frozenset[str]:
    meta = getattr(cls, "_meta", None)
    if meta is None:
        return frozenset()
    return frozenset(f.attname for f in meta.concrete_fields)


class _Group:
    """Instances of one model computed together: the keys a grouped query asks
    for are their values of one field."""

    def __init__(self, batch: _Batch, model: type, instances: list[Any]) -> None:
        self.batch, self.model, self.instances = batch, model, instances
        self._keys: dict[str, list[Any]] = {}

    def keys(self, attname: str) -> list[Any]:
        found = self._keys.get(attname)
        if found is None:
            seen: dict[Any, None] = {}
            for inst in self.instances:
                value = inst.__dict__.get(attname)  # a deferred field is not loaded for this
                if type(value) in (int, str):
                    seen[value] = None
            found = self._keys[attname] = list(seen)
        return found


class _Row:
    """An instance as the batch's methods see it: a figure read computes that
    figure with the batch's stand-ins, anything else is the instance's own."""

    __slots__ = ("_mcb_instance", "_mcb_group")

    def __init__(self, instance: Any, group: _Group) -> None:
        self._mcb_instance, self._mcb_group = instance, group

    def __getattr__(self, name: str) -> Any:
        inst, group = self._mcb_instance, self._mcb_group
        kinds = group.batch.kinds
        found = kinds.get((type(inst), name))
        if found is None:
            found = kinds[type(inst), name] = _kind(type(inst), name)
        kind, attr = found
        if kind == _FIGURE or kind == _CACHED:
            value = group.batch.compute(self, attr)
        else:
            # Fields, plain properties and anything else: the instance's own.
            value = getattr(inst, name)
        # The key of the next query is the value just read (the methods read
        # request.id right before filtering or executing with it).
        group.batch.last = (group, name, value)
        return value

    def __repr__(self) -> str:
        return f"<batched {self._mcb_instance!r}>"


class _Batch:
    def __init__(self) -> None:
        self.last: tuple[_Group, str, Any] | None = None
        self.failed: dict[tuple[int, str], BaseException] = {}
        self.calls: dict[Any, Any] = {}
        self.kinds: dict[tuple[type, str], tuple[int, Any]] = {}
        self._stand_ins: dict[int, tuple[Any, Any]] = {}
        self._once: dict[Any, _Once] = {}
        self._grouped: dict[Any, _Grouped] = {}
        self._sums: dict[Any, dict[Any, tuple[Any, ...]]] = {}
        self._reached: dict[int, Any] = {}
        self._groups: list[_Group] = []

    # instances and figures

    def group(self, model: type, instances: list[Any]) -> _Group:
        group = _Group(self, model, instances)
        self._groups.append(group)  # keeps the instances alive for the failure keys
        return group

    def rows_of(self, model: type, rows: list[Any]) -> list[Any]:
        """Rows that a method receives from a query: those of a model with
        figures compute them in this batch too (a client reads its sales')."""
        if not rows or not declared_figures(model):
            return rows
        group = self.group(model, rows)
        return [_Row(row, group) for row in rows]

    def compute(self, row: _Row, attr: Any) -> Any:
        inst = row._mcb_instance
        name = attr.attrname
        cached = inst.__dict__
        if name in cached:
            return cached[name]
        key = (id(inst), name)
        failure = self.failed.get(key)
        if failure is not None:
            raise failure
        try:
            if isinstance(attr, figure):
                module = _module_of(attr.method)
                if module is not None and id(module) not in self._reached:
                    reach_connection(module)
                    self._reached[id(module)] = module
                value = attr.method(row, *(self.stand_in(a) for a in attr.arguments))
            else:
                value = attr.func(row)
        except Exception as e:
            self.failed[key] = e
            raise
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

    def key_source(self, value: Any) -> tuple[_Group, str] | None:
        """The group and field the value was just read from, when it is a key."""
        last = self.last
        if last is None or type(value) not in (int, str):
            return None
        group, name, read = last
        if type(read) is not type(value) or read != value or name not in _key_fields(group.model):
            return None
        return group, name

    # queries

    def filter(self, model: type[models.Model], args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        manager = _objects(model)
        if not all(isinstance(a, Q) for a in args):
            return manager.filter(*args, **kwargs)
        qs: Any = manager.all()
        if args or kwargs:
            # A real query set whose filter is built only if something asks
            # for its query (Django's related managers defer theirs the same
            # way): the batch answers the methods' uses of it without.
            qs._deferred_filter = (False, args, kwargs)
        if len(kwargs) == 1:
            ((field, value),) = kwargs.items()
            grouped = self._grouped_for(model, args, field, value)
            if grouped is not None:
                return _answered(qs, _KeyAnswers(grouped, value, qs))
        key = _frozen(args, kwargs)
        if key is None:
            return qs
        key = (model, key)
        once = self._once.get(key)
        if once is None:
            once = self._once[key] = _Once(self, qs._chain())
        return _answered(qs, once)

    def _grouped_for(self, model: type[models.Model], args: tuple[Any, ...], field: str,
                     value: Any) -> _Grouped | None:
        source = self.key_source(value)
        if source is None or LOOKUP_SEP in field:
            return None
        group, name = source
        try:
            target: Any = model._meta.get_field(field)
        except FieldDoesNotExist:
            return None
        if not getattr(target, "concrete", False) or target.many_to_many:
            return None
        frozen = _frozen(args, {})
        if frozen is None:
            return None
        key = (model, frozen, field, id(group), name)
        grouped = self._grouped.get(key)
        if grouped is None:
            grouped = self._grouped[key] = _Grouped(self, model, args, field, target.attname,
                                                    group.keys(name))
        return grouped if value in grouped.key_set and not grouped.broken else None

    def raw_sum(self, target: Any, sql: Any, params: Any) -> tuple[Any, ...] | None:
        """The row of a recognised single-key sum, from its grouped statement;
        None for any other statement."""
        match = _SUM.fullmatch(sql) if isinstance(sql, str) else None
        if match is None:
            return None
        if match["digits"] is not None:
            if params:
                return None
            key: Any = int(match["digits"])
        elif isinstance(params, (list, tuple)) and len(params) == 1:
            key = params[0]
        else:
            return None
        if type(key) is not int:
            return None
        source = self.key_source(key)
        if source is None:
            return None
        group, name = source
        expr, table, cond, col = match["expr"], match["table"], match["cond"], match["col"]
        memo = (id(target), expr.strip(), table, cond, col, id(group), name)
        answers = self._sums.get(memo)
        if answers is None:
            keys = [k for k in group.keys(name) if type(k) is int]
            answers = {}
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
            answers = self._sums[memo] = {k: answers.get(k, (None,)) for k in keys}
        return answers.get(key)


# --- the public entry points -------------------------------------------------------


def _wanted(model: type, names: tuple[str, ...]) -> list[str]:
    """The names to compute on model: all its declared figures when none is
    given; of those given, the cached ones (a figure or a cached_property).
    A plain property keeps no value, so there is nothing to prefetch."""
    if not names:
        return list(declared_figures(model))
    wanted = []
    for name in names:
        if not any(name in vars(klass) for klass in model.__mro__):
            raise ValueError(f"{model.__name__} has no figure {name!r}")
        if _kind(model, name)[0] in (_FIGURE, _CACHED):
            wanted.append(name)
    return wanted


def prefetch_figures(instances: Iterable[M], *names: str) -> list[M]:
    """Computes the named figures (every declared figure when none is named)
    of all the instances, and the figures they read, in a number of queries
    that does not depend on how many instances there are; each value is kept
    as the instance's cached figure. Returns the instances as a list.

    A figure that raises is left uncomputed, so that reading it raises as it
    would have. A database error ends the batch and propagates."""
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
    batch = _Batch()
    token = _current.set(batch)
    try:
        for model, insts, wanted in work:
            group = batch.group(model, insts)
            for inst in insts:
                row = _Row(inst, group)
                for name in wanted:
                    try:
                        getattr(row, name)
                    except DatabaseError:
                        raise
                    except Exception:
                        pass  # left uncomputed: a read raises it anew
    finally:
        _current.reset(token)
        for module in batch._reached.values():
            release_connection(module)
    return rows


class FiguresQuerySet(models.QuerySet[Any, Any]):
    """A query set whose ``with_figures(*names)`` batches the figures of the
    rows it loads: slice it, paginate it, and the page's rows get their
    figures in one batch when the page is evaluated."""

    _mcb_figures: tuple[str, ...] | None = None

    def with_figures(self, *names: str) -> FiguresQuerySet:
        clone: FiguresQuerySet = getattr(self, "_chain")()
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
            prefetch_figures(self._result_cache, *names)


def with_figures(queryset: Any, *names: str) -> Any:
    """A copy of queryset (of any model's query set class) that batches the
    named figures, every declared one when none is named, of the rows it
    loads; see FiguresQuerySet."""
    clone = queryset._chain()
    clone.__class__ = _mixed(FiguresQuerySet, "Figures", type(clone))
    clone._mcb_figures = names
    return clone
