"""Grouped statements compiled once per shape and batch, run on a cursor.

A grouped statement is a query set of the model's own (``values(...)``,
``annotate(...)``, its args) with ``<column> IN (%s, ...)`` added over the
keys. Django's compiler makes its SQL once, with markers for the keys'
parameters; every run of keys binds them in the markers' places (a short
run is padded with its last key, which an ``IN`` list ignores, so that one
text serves every run). On PostgreSQL, keys all ints or all strings go as
one array, ``<column> = ANY(%s)``: the same rows, without a parameter per
key to adapt, send and parse. The values are converted with the converters
Django's compiler gives for the statement's expressions, so that they are
those that iterating the query set, ``values()`` or ``annotate()`` give.
"""

from __future__ import annotations

from typing import Any

from django.core.exceptions import EmptyResultSet
from django.db import connections
from django.db.models.lookups import In
from django.db.models.sql.where import AND

import models_control

# The module's Batch type (every answer type is made per module object).
NativeBatch: Any = type(vars(models_control.venta_func)["_mm"])._batch


class _KeysIn(In):
    """``<column> IN (%s, ...)`` whose parameters are markers, bound at each run."""

    def get_prep_lookup(self) -> Any:
        return self.rhs

    def process_rhs(self, compiler: Any, connection: Any) -> tuple[str, list[Any]]:
        return "(" + ", ".join(["%s"] * len(self.rhs)) + ")", list(self.rhs)


class _KeysAny(In):
    """``<column> = ANY(%s<cast>)``, its one parameter a marker for the keys'
    array."""

    def __init__(self, lhs: Any, rhs: Any, cast: str) -> None:
        super().__init__(lhs, rhs)
        self.cast = cast

    def get_prep_lookup(self) -> Any:
        return self.rhs

    def as_sql(self, compiler: Any, connection: Any) -> tuple[str, list[Any]]:
        lhs_sql, lhs_params = self.process_lhs(compiler, connection)
        return f"{lhs_sql} = ANY(%s{self.cast})", [*lhs_params, *self.rhs]


# The array of int keys as one text parameter, read as bigints: psycopg's
# adaptation of a list would dump each key in Python.
INT_ARRAY = "::bigint[]"
_BIGINT = (-(2**63), 2**63 - 1)


def as_array(connection: Any, keys: list[Any]) -> tuple[Any, str] | None:
    """keys as one array parameter and the cast its marker takes, or None:
    on PostgreSQL, keys all ints or all strs, or all of one of psycopg's int
    types (Int4(5): how Django binds an integer field there), which go as the
    ints they are. Ints within bigint's range go as the text of a bigint
    array (a column of a smaller type compares with them as with an IN
    list's literals); strs, and ints past it, as a list, its type chosen by
    psycopg."""
    if getattr(connection, "vendor", None) != "postgresql" or not keys:
        return None
    kind = type(keys[0])
    if len(set(map(type, keys))) != 1:
        return None
    if kind is str:
        return list(keys), ""
    if kind is not int:
        if not (issubclass(kind, int) and kind.__module__.startswith("psycopg.")):
            return None
        keys = [int(k) for k in keys]
    if _BIGINT[0] <= min(keys) and max(keys) <= _BIGINT[1]:
        return "{%s}" % ",".join(map(str, keys)), INT_ARRAY
    return list(keys), ""


class _Marker:
    """A key's parameter before it is bound: the n places of one marker in a
    statement's parameters, in order, are the n keys'."""

    __slots__ = ()


_MARKER = _Marker()


def chunk_size(connection: Any, keys: int) -> int:
    """How many keys one statement binds: all, or as many as fit the
    database's parameter limit with room for the query's own."""
    limit = connection.features.max_query_params
    return max(1, min(keys, limit - 50)) if limit else max(keys, 1)


def prepared(field: Any, keys: list[Any], connection: Any) -> list[Any]:
    """The keys as the field binds them in a lookup (its get_db_prep_value)."""
    prep = field.get_db_prep_value
    return [prep(k, connection, prepared=False) for k in keys]


def selected(query: Any) -> list[str]:
    """The names of a values() query's columns, in the order of its rows."""
    if getattr(query, "selected", None):
        return list(query.selected)
    return [*query.extra_select, *query.values_select, *query.annotation_select]


class Statement:
    """One grouped query set over runs of keys of one column (``key_field``,
    the field whose column the keys are compared with): its SQL made once,
    its rows fetched on a cursor and converted."""

    __slots__ = ("queryset", "key_field", "connection", "_made")

    def __init__(self, queryset: Any, key_field: Any) -> None:
        self.queryset, self.key_field = queryset, key_field
        self.connection = connections[queryset.db]
        self._made: dict[tuple[int, str], Any] = {}

    def _compiled(self, n: int, cast: str = "") -> Any:
        """(sql, parameters, the keys' places, converters, column names) for
        n keys (0: any number, as one array); None where the query matches
        no row whatever the keys."""
        made = self._made.get((n, cast), False)
        if made is not False:
            return made
        query = self.queryset.query.clone()
        col = self.key_field.get_col(query.get_initial_alias())
        query.where.add(_KeysAny(col, [_MARKER], cast) if n == 0 else _KeysIn(col, [_MARKER] * n), AND)
        compiler = query.get_compiler(connection=self.connection)
        try:
            sql, params = compiler.as_sql()
        except EmptyResultSet:
            made = None
        else:
            params = list(params)
            places = [(i, j) for j, i in enumerate(i for i, p in enumerate(params) if p is _MARKER)]
            first = places[0][0]
            # Usually one run of places, bound by slicing.
            run = first if places == [(first + j, j) for j in range(max(n, 1))] else None
            fields = [s[0] for s in compiler.select[:compiler.col_count]]
            converters = [(pos, tuple(convs), expr) for pos, (convs, expr) in compiler.get_converters(fields).items()]
            made = (sql, params, places, run, converters, compiler.col_count)
        self._made[(n, cast)] = made
        return made

    def names(self) -> list[str]:
        return selected(self.queryset.query)

    def rows(self, keys: list[Any]) -> list[Any]:
        """The converted rows for keys (prepared, distinct), in runs that fit."""
        if not keys:
            return []
        found: list[Any] = []
        array = as_array(self.connection, keys)
        if array is not None:
            # One run, whose one marker takes the whole array.
            size, runs, compiled = 1, [[array[0]]], self._compiled(0, array[1])
        else:
            size = chunk_size(self.connection, len(keys))
            runs = [keys[start:start + size] for start in range(0, len(keys), size)]
            compiled = self._compiled(size)
        if compiled is None:
            return []
        sql, template, places, run, converters, width = compiled
        with self.connection.cursor() as cursor:
            for chunk in runs:
                if len(chunk) < size:
                    chunk = chunk + [chunk[-1]] * (size - len(chunk))
                if run is not None:
                    params = template[:run] + chunk + template[run + size:]
                else:
                    params = list(template)
                    for i, j in places:
                        params[i] = chunk[j]
                cursor.execute(sql, params)
                found.extend(cursor.fetchall())
        return converted(found, converters, width, self.connection)


def converted(rows: list[Any], converters: list[Any], width: int, connection: Any) -> list[Any]:
    """rows, each value through Django's converters for its column, row by
    row as the compiler applies them (the loop in C)."""
    if not rows:
        return []
    if not converters and len(rows[0]) == width:
        return rows
    found: list[Any] = NativeBatch.convert_rows(rows, converters, width, connection)
    return found
