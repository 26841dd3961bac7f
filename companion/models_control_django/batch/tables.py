"""The batch's tables: grouped statements over every key of a field, and
what each answers for one key.

A filter the methods send for one key, ``filter(*args, <field>=k)`` (args:
Q objects), is answered from one statement over the keys of every
instance, ``<column> IN (...)`` with the same args: its rows, its count
(``values(<field>).annotate(Count)``) and each aggregate
(``values(<field>).annotate(<the same expressions>)``), each compiled once
and run on first use on a cursor (statements.py), its values converted by
Django's own converters for those expressions, so that types and places are
those of the key's own ``aggregate()``, ``count()`` or iteration. The
single-key sums the methods send as raw SQL get one grouped statement per
text. The checks a key's rows need (the database's match, exact sums) are
made once per table. What the gate declines never reaches a table.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Iterable
from operator import itemgetter
from typing import Any

from django.core.exceptions import EmptyResultSet, FieldError
from django.db import Error as DatabaseError
from django.db import connections, models
from django.db.models import Aggregate, Count, F
from django.db.models.base import ModelState

from models_control_django.batch import gate
from models_control_django.batch.statements import NativeBatch, Statement, as_array, converted, selected


# --- the raw single-key sums ----------------------------------------------------------

# The module's single-key sums: SUM(<expression>) over one table, the key
# column last in the condition, bound as a parameter.
_SUM = re.compile(
    r"SELECT SUM\((?P<expr>[A-Za-z0-9_ *+\-/().]+)\) FROM (?P<table>[A-Za-z_][A-Za-z0-9_]*)"
    r" where (?P<cond>(?:[A-Za-z_][A-Za-z0-9_]* and )*)(?P<col>[A-Za-z_][A-Za-z0-9_]*) = %s",
    re.ASCII | re.IGNORECASE,
)


@functools.lru_cache(maxsize=64)
def _parsed(sql: str) -> tuple[str, str, str, str] | None:
    """The parts of a single-key sum (the methods send a few texts, many times)."""
    match = _SUM.fullmatch(sql)
    if match is None:
        return None
    return match["expr"].strip(), match["table"], match["cond"], match["col"]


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
# Keys whose built rows one pass checks: few enough for them to be let go young.
_CHECKED_AT_ONCE = 512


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
    if args:
        positional = tuple(gate.q_key(a) for a in args)
        if None in positional:
            return None
    else:
        positional = ()
    key = (positional, named)
    try:
        hash(key)
    except TypeError:
        return None
    return key


class Once:
    """The loader of a once table: one query of the batch (filter(moneda_cambio=True),
    the company row), its rows, items, count and each plain aggregate run at most
    once (the native table keeps each answer)."""

    def __init__(self, driver: Any, qs: Any) -> None:
        self.driver, self.qs = driver, qs  # a real query set, run only as asked

    def rows(self, table: Any) -> list[Any]:
        return self.driver.rows_of(self.qs.model, list(self.qs))

    def item(self, table: Any, k: int) -> Any:
        return self.driver.rows_of(self.qs.model, [self.qs[k]])[0]

    def count(self, table: Any) -> int:
        n: int = self.qs.count()
        return n

    def aggregate(self, table: Any, kwargs: dict[str, Any]) -> dict[str, Any] | None:
        if _frozen((), kwargs) is None:
            return None
        found: dict[str, Any] = self.qs.aggregate(**kwargs)
        return found

    def real(self, table: Any, key: Any) -> Any:
        return self.qs


class OwnKey(Once):
    """The real query of a key the database may refuse: what it raises is its
    instance's own failure, not the batch's."""

    def _run(self, call: Any) -> Any:
        try:
            return call()
        except DatabaseError as e:
            self.driver.own_errors[id(e)] = e
            raise

    def rows(self, table: Any) -> list[Any]:
        return self._run(lambda: list(self.qs))

    def item(self, table: Any, k: int) -> Any:
        return self._run(lambda: self.qs[k])

    def count(self, table: Any) -> int:
        return self._run(self.qs.count)

    def aggregate(self, table: Any, kwargs: dict[str, Any]) -> dict[str, Any] | None:
        return self._run(lambda: self.qs.aggregate(**kwargs))


class Grouped:
    """``filter(*args, <field>=k)`` for every key k of a group, from grouped
    statements over the keys of ``<field>``: rows, counts and aggregates,
    each compiled once (statements.py) and run on first use, for a keyed
    native table (every key at once)."""

    def __init__(self, driver: Any, model: Any, args: tuple[Any, ...],
                 field: str, key_field: Any, keys: list[Any]) -> None:
        self.driver, self.model, self.args, self.field = driver, model, args, field
        self.key_field, self.attname, self.keys = key_field, key_field.attname, keys
        self.key_set = set(keys)
        # One type for all (the group's keys): 1 and True are one set member, not one key.
        self.key_type = type(keys[0]) if keys else None
        self.base = model.objects.filter(*args)
        # Each key's rows in the order its own query gives them, or in an order
        # whose sums are checked (rows()).
        self.order_known = gate.orders_by_pk(self.base)
        # The group whose own rows, just loaded, are the rows asked for (a
        # page's sales by their ids): handed over instead of fetched again.
        self.own: Any = None
        self._rows: dict[Any, list[Any]] | None = None
        self._answered: dict[Any, list[Any] | None] | None = None
        self._counts: dict[Any, int] | None = None
        # (model, names, db, ModelState) where _rows holds each key's values, not instances.
        self.maker: tuple[Any, list[str], str, Any] | None = None
        self._aggregates: dict[Any, tuple[dict[Any, dict[str, Any]], dict[str, Any] | None] | None] = {}
        self.table: Any = None
        # Set when the database matched a row to a key that Python does not:
        # the groups cannot be trusted, every key asks alone.
        self.broken = False

    def close(self) -> None:
        self._rows = self._counts = self.table = self._answered = self.base = self.maker = None
        self._aggregates.clear()

    def keyed_table(self) -> Any:
        if self.table is None:
            self.table = self.driver.native.table(self.model, self.field, set(self.keys), self,
                                                  self.order_known)
        return self.table

    def _fetch(self, queryset: Any) -> tuple[list[list[Any]], int] | None:
        """The converted rows of queryset over every key, and the place of the
        key in them; None where the statement cannot be grouped."""
        names = selected(queryset.query)
        if self.attname not in names:
            return None
        rows = Statement(queryset, self.key_field).rows(self.driver.prepared(self))
        at = names.index(self.attname)
        key_set = self.key_set
        for row in rows:
            if row[at] not in key_set:
                self._break()
                break
        return rows, at

    def _break(self) -> None:
        self.broken = True
        if self.table is not None:
            self.table.broken = True

    def real(self, table: Any, key: Any) -> Any:
        """key's own query set, for what the table does not answer. Loaded:
        the table's rows were, and a loaded query set is indexed and sliced
        in the order its iteration gave (a LIMIT statement need not give the
        same rows where no ordering fixes them)."""
        found = self.model.objects.filter(*self.args, **{self.field: key})
        len(found)
        return found

    def _all_rows(self) -> dict[Any, list[Any]]:
        if self._rows is None and self.own is not None:
            # Every field is in the instances' dicts (the gate's as_loaded).
            row_of, pk, key_set = self.driver.native.row_of, self.model._meta.pk.attname, self.key_set
            self._rows = {inst.__dict__[pk]: [row_of(inst)] for inst in self.own.instances
                          if inst.__dict__[pk] in key_set}
        if self._rows is None:
            fields = self.driver.gate.fields_read(self.model)
            # Only what the figures read: the other columns would be converted
            # for nothing (a read of one loads it, as Django does).
            names = None if fields is None else [
                f.attname for f in self.model._meta.concrete_fields
                if f.primary_key or f.attname == self.attname or f.attname in fields]
            qs = self.base if self.base.ordered else self.base.order_by("pk")  # some order; sums checked
            built = self.driver.gate.rows_built(qs)
            if built and not self.driver.gate.has_figures(self.model):
                # Each key's values: every answer builds its own instances from
                # them, as each query set loads its own, and lets them go with it
                # (none left for the collector to walk while the batch runs).
                names = names if names is not None else [f.attname for f in self.model._meta.concrete_fields]
                values = self._values(qs, names)
                found, stray = NativeBatch.group_by(map(itemgetter(names.index(self.attname)), values), values,
                                                    self.key_set, True)
                if stray:
                    self._break()
                self.maker = (self.model, names, qs.db, ModelState)
                self._rows = found
                return found
            if built:
                fetched, keys = self._built(qs, names)
            else:
                fetched = []
                for chunk in _chunks(self.keys, connections[qs.db].features.max_query_params):
                    fetched.extend(loaded(qs.filter(**{self.field + "__in": chunk}), names, self.driver.gate))
                attname = self.attname
                keys = [row.__dict__[attname] for row in fetched]
            # One group for all the rows, so that their own figures are batched together;
            # {key: its rows, as shown}, the loop in C. A key Python does not find
            # among the group's breaks the group.
            found, stray = NativeBatch.group_by(keys, self.driver.rows_of(self.model, fetched), self.key_set)
            if stray:
                self._break()
            self._rows = found
        return self._rows

    def _built(self, qs: Any, names: list[str] | None) -> tuple[list[Any], Iterable[Any]]:
        """The rows of qs over every key, built as loaded() builds them, and
        each one's key, read from its values (its dict is not made for it)."""
        model = qs.model
        names = names if names is not None else [f.attname for f in model._meta.concrete_fields]
        values = self._values(qs, names)
        return build(model, names, qs.db, values), map(itemgetter(names.index(self.attname)), values)

    def _values(self, qs: Any, names: list[str]) -> list[Any]:
        """The converted values of names in the rows of qs over every key."""
        found: list[Any] = Statement(qs.values_list(*names), self.key_field).rows(self.driver.prepared(self))
        return found

    def _shown(self, rows: list[Any]) -> list[Any]:
        """rows as a method sees them: instances built from them where the
        table keeps values."""
        if self.maker is None:
            return rows
        model, names, db, _ = self.maker
        return build(model, names, db, rows)

    def _checked(self) -> dict[Any, list[Any] | None]:
        """Every key's rows, None for a key whose rows must come from its own
        query: the database matched a row Python does not, or the rows are in
        an order the key's own query need not share and their sums are not
        exact. The sums are checked over every key's rows at once first: a
        key's are exact where all the table's are."""
        if self._answered is not None:
            return self._answered
        rows = self._all_rows()
        if self.broken:
            found: dict[Any, list[Any] | None] = dict.fromkeys(self.keys)
        elif self.order_known or max(map(len, rows.values()), default=0) <= 1:
            found = dict(rows)
        else:
            read = self.driver.gate.read_on_rows(self.model, frozenset((self.field, self.attname)))
            found = dict(rows)
            many = [(k, v) for k, v in rows.items() if len(v) > 1]
            # Built values are checked a part at a time, so that their instances
            # go before the next part's are made; a part's sums are exact where
            # the whole's are, and each key's decide.
            size = _CHECKED_AT_ONCE if self.maker is not None else len(many)
            for start in range(0, len(many), max(size, 1)):
                part = many[start:start + size]
                if not self._exact([r for _, v in part for r in v], read):
                    for k, v in part:
                        if not self._exact(v, read):
                            found[k] = None
        self._answered = found
        return found

    def _exact(self, rows: list[Any], read: tuple[str, ...]) -> bool:
        """Whether the sums of read over rows are exact. Values kept for a
        table are read where an instance's read of the name gives its dict's
        value (the gate's reads_values); other names on built instances."""
        try:
            if self.maker is None:
                return all(gate.exact_sum([getattr(row, name) for row in rows]) for name in read)
            model, names, _, _ = self.maker
            shown = None
            for name in read:
                if name in names and self.driver.gate.reads_values(model, name):
                    column = list(map(itemgetter(names.index(name)), rows))
                else:
                    shown = self._shown(rows) if shown is None else shown
                    column = [getattr(row, name) for row in shown]
                if not gate.exact_sum(column):
                    return False
            return True
        except Exception:
            return False  # which row raises first would depend on the order

    def rows_for(self, key: Any) -> list[Any] | None:
        return self._checked().get(key, [])

    def own_rows(self, key: Any) -> list[Any]:
        """key's rows from its own query, as batch rows (their figures batched)."""
        return self.driver.rows_of(self.model, list(self.model.objects.filter(*self.args, **{self.field: key})))

    def rows(self, table: Any) -> dict[Any, list[Any] | None]:
        checked = self._checked()
        if self.maker is not None:
            # Values, built by each answer; a key's None sends it to its own
            # query set, whose rows are those own_rows() would give (the model
            # computes no figures in the batch).
            table.maker = self.maker
            return checked
        if None not in checked.values():
            return checked  # every key's own rows: no None for C to send to the real query
        return {k: self.own_rows(k) if v is None else v for k, v in checked.items()}

    def counts(self) -> dict[Any, int]:
        if self._counts is None:
            if self._rows is not None:
                self._counts = {k: len(v) for k, v in self._rows.items()}
            else:
                fetched = self._fetch(self.base.order_by().values_list(self.attname).annotate(mcb_n=Count("*")))
                assert fetched is not None
                self._counts = {row[0]: row[1] for row in fetched[0]}
        if self.broken:
            return {k: self.model.objects.filter(*self.args, **{self.field: k}).count() for k in self.keys}
        return self._counts

    def count(self, table: Any) -> dict[Any, int]:
        return self.counts()

    def aggregates(self, kwargs: dict[str, Any]) -> tuple[dict[Any, dict[str, Any]], dict[str, Any] | None] | None:
        """(each key's values, the values over no rows) of a plain aggregate,
        or None where the database's answer per group could differ."""
        frozen = _frozen((), kwargs)
        if frozen is None or self.attname in kwargs:
            return None
        if frozen not in self._aggregates:
            self._aggregates[frozen] = None
            for expression in kwargs.values():
                names = gate.referenced(expression)
                # A database adds floats in the order it meets the rows, which
                # a grouped query need not share with the key's own.
                if names is None or gate.float_fields(self.model, names):
                    return None
            try:
                qs = self.base.order_by().values(self.attname).annotate(**kwargs)
                fetched = self._fetch(qs)
            except (FieldError, ValueError, TypeError):
                return None  # not expressible per group (a name clash): each key asks alone
            if fetched is None:
                return None
            rows, at = fetched
            others = [(i, name) for i, name in enumerate(selected(qs.query)) if i != at]
            groups: dict[Any, dict[str, Any]]
            if len(others) == 1:
                ((i, name),) = others
                groups = {row[at]: {name: row[i]} for row in rows}
            else:
                groups = {row[at]: {name: row[i] for i, name in others} for row in rows}
            # What the same expressions give over no rows, computed by Django
            # without a query; asked only for the keys of the table, so not
            # needed where each has a row.
            empty = None if self.key_set <= groups.keys() else self.model.objects.none().aggregate(**kwargs)
            self._aggregates[frozen] = (groups, empty)
        if self.broken:
            return None
        return self._aggregates[frozen]

    def aggregate(self, table: Any, kwargs: dict[str, Any]) -> Any:
        return self.aggregates(kwargs)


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
    return build(model, names, queryset.db, queryset.values_list(*names))


def model_rows(queryset: Any) -> list[Any] | None:
    """The rows of queryset (unloaded; the gate's loads_built) as iterating
    it gives them, from its own statement run on a cursor, its values
    converted with Django's converters and built as loaded() builds them;
    kept as its result cache. None where its statement selects more than the
    model's fields."""
    compiler = queryset.query.get_compiler(using=queryset.db)
    try:
        sql, params = compiler.as_sql()
    except EmptyResultSet:
        queryset._result_cache = []
        return []
    info = compiler.klass_info
    select, width = compiler.select, compiler.col_count
    if (info is None or info["model"] is not queryset.model or list(info["select_fields"]) != list(range(width))
            or compiler.annotation_col_map or width != len(select)):
        return None
    names = [column[0].target.attname for column in select]
    fields = [column[0] for column in select]
    converters = [(pos, tuple(convs), expr) for pos, (convs, expr) in compiler.get_converters(fields).items()]
    connection = connections[queryset.db]
    with connection.cursor() as cursor:
        cursor.execute(sql, params)
        values = converted(cursor.fetchall(), converters, width, connection)
    found = build(queryset.model, names, queryset.db, values)
    queryset._result_cache = found
    return list(found)


def build(model: Any, names: list[str], db: str, values: Iterable[Any]) -> list[Any]:
    """Instances of model from rows of converted values of names, as
    Model.from_db makes them where it runs nothing of the model's own: each
    ``obj = object.__new__(model)``, ``obj._state = ModelState()`` with
    ``adding`` False and ``db``, and ``obj.__dict__.update(zip(names, row))``,
    the loop in C."""
    found: list[Any] = NativeBatch.build(model, names, db, values, ModelState)
    return found


class RawSums:
    """The raw single-key sums of one batch: one grouped statement per text,
    connection and group of keys."""

    def __init__(self) -> None:
        self._sums: dict[Any, dict[Any, tuple[Any, ...]] | None] = {}

    def close(self) -> None:
        self._sums.clear()

    def parse(self, sql: Any) -> tuple[str, str, str, str] | None:
        """(expr, table, cond, col) of a recognised sum, else None."""
        return _parsed(sql) if type(sql) is str else None

    def answer(self, target: Any, sql: str, parsed: tuple[str, str, str, str], key: int, group: Any,
               names: list[str]) -> Any:
        """The rows of the statement sql for every key of the group's keys of
        the first of names that has them (the key's among them), made once;
        None if not answered, or answered already (the native batch holds
        them under sql)."""
        expr, table, cond, col = parsed
        vendor = getattr(target, "vendor", "")
        for name in names:
            memo = (id(target), sql, id(group), name)
            answers = self._sums.get(memo, _MISSING)
            if answers is not _MISSING:
                break
        else:
            name = names[0]
            memo = (id(target), sql, id(group), name)
            answers = self._sums[memo] = _grouped_sums(target, group.keys(name, vendor), expr, table, cond, col)
            return answers if answers is not None and key in answers else None
        return None


_MISSING: Any = object()


def _grouped_sums(target: Any, keys: list[Any] | None, expr: str, table: str, cond: str,
                  col: str) -> dict[Any, tuple[Any, ...]] | None:
    if keys is None or (keys and type(keys[0]) is not int):
        return None
    columns = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", expr + " " + cond)) - {"and", "AND"}
    if gate.float_columns(table, columns | {col}):
        return None  # a database adds floats in the order it meets the rows
    answers: dict[Any, tuple[Any, ...]] = {}
    array = as_array(target, keys)
    # expr, table, cond and col are the method's own fixed text (checked by
    # _SUM); the keys go as parameters: one array, or one per key.
    if array is not None:
        runs = [("= ANY(%%s%s)" % array[1], [array[0]])]
    else:
        limit = getattr(getattr(target, "features", None), "max_query_params", None)
        runs = [("IN (%s)" % ", ".join(["%s"] * len(chunk)), chunk) for chunk in _chunks(keys, limit)]
    for keyed, params in runs:
        grouped_sql = "SELECT %s, SUM(%s) FROM %s WHERE %s%s %s GROUP BY %s" % (col, expr, table, cond, col, keyed, col)
        with target.cursor() as cursor:
            cursor.execute(grouped_sql, params)
            rows = cursor.fetchall()
            answers.update(zip(map(itemgetter(0), rows), zip(map(itemgetter(1), rows))))
    none = (None,)  # a key with no lines, as its own statement gives
    return {k: answers.get(k, none) for k in keys}
