"""The batch's tables: grouped statements over every key of a field, and
what each answers for one key.

A filter the methods send for one key, ``filter(<field>=k)``, is answered
from one statement over the keys of every instance, ``<field>__in``: its
rows, its count (``values(<field>).annotate(Count)``) and each aggregate
(``values(<field>).annotate(<the same expressions>)``), each run on first
use and converted by Django's own converters for those expressions, so that
types and places are those of the key's own ``aggregate()``, ``count()`` or
iteration. The single-key sums the methods send as raw SQL get one grouped
statement per text. A key's own answers are made once per key and kept.
What the gate declines never reaches a table.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Iterable
from typing import Any

from django.core.exceptions import FieldError
from django.db import Error as DatabaseError
from django.db import connections, models
from django.db.models import Aggregate, Count, F
from django.db.models.base import ModelState

from models_control_django.batch import gate


# --- the raw single-key sums ----------------------------------------------------------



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



# --- grouped statements -------------------------------------------------------------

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


class Once:
    """One query of the batch run at most once: its rows, its items, its count
    and each of its aggregates."""

    def __init__(self, batch: Any, qs: Any) -> None:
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


class Grouped:
    """``filter(*args, <field>=k)`` for every key k of a group, from grouped
    queries over ``<field>__in``: rows, counts and aggregates, each loaded on
    first use."""

    def __init__(self, batch: Any, model: type[models.Model], args: tuple[Any, ...],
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
        self.own: Any = None
        self._counts: dict[Any, int] | None = None
        self._aggregates: dict[Any, tuple[dict[Any, dict[str, Any]], dict[str, Any]]] = {}
        self._answers: dict[Any, KeyAnswers] = {}
        # Set when the database matched a row to a key that Python does not:
        # the groups cannot be trusted.
        self.broken = False

    def close(self) -> None:
        self._answers.clear()  # each points back here
        self._rows = self._counts = None
        self._aggregates.clear()

    def answers(self, key: Any, read: tuple[str, ...]) -> KeyAnswers:
        """The answers of one key, made once per batch."""
        found = self._answers.get((key, read))
        if found is None:
            found = self._answers[key, read] = KeyAnswers(self, key, read)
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
            fields = self.batch.gate.fields_read(self.model)
            # Only what the figures read: the other columns would be converted
            # for nothing (a read of one loads it, as Django does).
            names = None if fields is None else [
                f.attname for f in self.model._meta.concrete_fields
                if f.primary_key or f.attname == self.attname or f.attname in fields]
            for chunk in self._chunks():
                qs = self._over(chunk)
                self.order_known = gate.orders_by_pk(qs)
                if not qs.ordered:
                    qs = qs.order_by("pk")  # some order; sums in it are checked (KeyAnswers.rows)
                fetched.extend(loaded(qs, names, self.batch.gate))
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
                names = gate.referenced(expression)
                # A database adds floats in the order it meets the rows, which
                # a grouped query need not share with the key's own.
                if names is None or gate.float_fields(self.model, names):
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


class KeyAnswers:
    """The answers for one key of a grouped filter; None from the group sends
    the call to the real query."""

    def __init__(self, grouped: Grouped, key: Any, read: tuple[str, ...]) -> None:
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
            return all(gate.exact_sum([getattr(row, name) for row in rows]) for name in self.read)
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


class OwnKey:
    """The real query of a key the database may refuse: what it raises is its
    instance's own failure, not the batch's."""

    def __init__(self, batch: Any, qs: Any) -> None:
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



def loaded(queryset: Any, attnames: list[str] | None, admitted: gate.Gate) -> list[Any]:
    """The rows of queryset as iterating it gives them, only the fields
    attnames loaded (all when None). Built from the values the query gives,
    Django's converters applied, without Model.__init__ where the gate finds
    that it would run nothing of the model's own; otherwise by Model.from_db,
    as iterating gives them."""
    if not admitted.rows_built(queryset):
        return list(queryset.only(*attnames) if attnames is not None else queryset)
    model = queryset.model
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


class RawSums:
    """The raw single-key sums of one batch: one grouped statement per text,
    connection and group of keys, the other keys' statements then found by
    their text."""

    def __init__(self) -> None:
        self._sums: dict[Any, dict[Any, tuple[Any, ...]] | None] = {}
        # statement text (and key) -> (connection, its row)
        self.texts: dict[Any, tuple[Any, tuple[Any, ...]]] = {}

    def close(self) -> None:
        self._sums.clear()
        self.texts.clear()

    def parse(self, sql: Any, params: Any) -> tuple[Any, ...] | None:
        """(expr, table, cond, col, digits, key) of a recognised sum, else None."""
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
        return expr, table, cond, col, digits, key

    def answer(self, target: Any, sql: str, parsed: tuple[Any, ...], group: Any, names: list[str]) -> Any:
        """The row of the sum for the key, from the grouped statement over the
        group's keys of the first of names that has one; None if not answered."""
        expr, table, cond, col, digits, key = parsed
        vendor = getattr(target, "vendor", "")
        for name in names:
            memo = (id(target), expr, table, cond, col, id(group), name)
            answers = self._sums.get(memo, _MISSING)
            if answers is not _MISSING:
                break
        else:
            name = names[0]
            memo = (id(target), expr, table, cond, col, id(group), name)
            answers = self._sums[memo] = _grouped_sums(target, group.keys(name, vendor), expr, table, cond, col)
            if answers is not None:
                if digits is None:
                    for k, row in answers.items():
                        self.texts[sql, k] = (target, row)
                else:
                    text = sql[:len(sql) - len(digits)]
                    for k, row in answers.items():
                        if k >= 0:
                            self.texts[text + str(k)] = (target, row)
        return None if answers is None else answers.get(key)


_MISSING: Any = object()


def _grouped_sums(target: Any, keys: list[Any] | None, expr: str, table: str, cond: str,
                  col: str) -> dict[Any, tuple[Any, ...]] | None:
    if keys is None or (keys and type(keys[0]) is not int):
        return None
    columns = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", expr + " " + cond)) - {"and", "AND"}
    if gate.float_columns(table, columns | {col}):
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
