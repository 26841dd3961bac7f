"""Whether the batch may stand in: the one place that decides it.

A batch answers a method's host calls from grouped queries only where the
answer is the one the call itself would give. Everything here is decided
once per batch (a ``Gate`` per batch) for each model, manager, query set
class, field, column and connection it is asked about, and nothing outside
this module decides it. What the gate declines runs the real call.

The clauses, each with a row in tests/test_gate.py:

- keys: a field's keys grouped only where the database compares them as
  Python's ``==`` does: all of one type, the column's (ints; strings on
  columns whose collation the database's own catalog reports binary or
  deterministic, and no ``db_collation`` on the field); keys the database
  may refuse (past 64 bits, NUL on PostgreSQL) ask alone;
- sums: rows handed over in the batch's order only where the model orders
  by primary key or the values' sums are exact; no sum over a float field
  or column grouped;
- queries: the model's manager and query set class run Django's own
  ``filter``, ``all``, ``count``, ``aggregate``, iteration and fetching;
- rows: built without ``Model.__init__`` only where that runs nothing of
  the model's own (no ``__init__``, ``from_db``, ``__setattr__``, init
  signal, or field descriptor other than Django's own); otherwise through
  ``Model.from_db``; loaded with only the fields the figures read only
  where those are plain fields;
- the row view: an instance's dict read directly only where the class has
  no ``__getattribute__`` of its own and no data descriptor over a name the
  dict holds; the page's own rows handed over only where they are what the
  model's query gives (plain rows, every field, the manager's database).
"""

from __future__ import annotations

import datetime
import decimal
import functools
import os
import re
import sys
from collections.abc import Iterable
from typing import Any

import django
from django.apps import apps
from django.core.exceptions import FieldDoesNotExist
from django.db import connections, models
from django.db.models import F, Q
from django.db.models.constants import LOOKUP_SEP
from django.db.backends.base.operations import BaseDatabaseOperations
from django.db.models.fields import AutoFieldMixin
from django.db.models.fields.related_descriptors import ForeignKeyDeferredAttribute
from django.db.models.query import ModelIterable
from django.db.models.query_utils import DeferredAttribute
from django.db.models.signals import post_init, pre_init
from django.utils.functional import cached_property as django_cached_property

from models_control_django.contract import CONTRACTS, Contract, Use, contract_of
from models_control_django.figures import figure, figures_of, registry

_MISSING: Any = object()

# --- keys ------------------------------------------------------------------------

_INTEGER_FIELDS = frozenset({
    "AutoField", "BigAutoField", "SmallAutoField", "IntegerField", "BigIntegerField",
    "SmallIntegerField", "PositiveIntegerField", "PositiveBigIntegerField", "PositiveSmallIntegerField",
})
_INT64 = range(-2**63, 2**63)


def refused(key: Any, vendor: str) -> bool:
    """A key the database may refuse (or read apart): it gets its own query,
    so that its failure is its instance's alone."""
    if type(key) is int:
        return key not in _INT64
    return vendor == "postgresql" and "\x00" in key


def admitted_keys(values: list[Any], vendor: str) -> list[Any]:
    """values (all ints or all strs) but those refused(), without repeats, in order."""
    if values and type(values[0]) is int:
        if min(values) in _INT64 and max(values) in _INT64:
            return list(dict.fromkeys(values))
        return list(dict.fromkeys(v for v in values if v in _INT64))
    if vendor == "postgresql":
        return list(dict.fromkeys(v for v in values if "\x00" not in v))
    return list(dict.fromkeys(values))


def _field_key_type(field: Any, connection: Any) -> type | None:
    """int or str by the field's own word: its type, its db_collation."""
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


def _binds_ints_as_is(field_class: type, connection: Any) -> bool:
    """Whether a field of field_class binds an exact int as that int: Django's
    own integer fields, on a backend that passes them through, or on
    PostgreSQL, whose own adaptation wraps it in psycopg's int type of the
    field, which the grouped statements' array takes as the int it is
    (statements.as_array)."""
    ops = type(connection.ops)
    if field_class.get_prep_value is not models.IntegerField.get_prep_value:  # type: ignore[attr-defined]
        return False
    if field_class.get_db_prep_value is AutoFieldMixin.get_db_prep_value:  # type: ignore[attr-defined]
        return ops.validate_autopk_value is BaseDatabaseOperations.validate_autopk_value
    if field_class.get_db_prep_value is models.IntegerField.get_db_prep_value:  # type: ignore[attr-defined]
        adapt = ops.adapt_integerfield_value
        return adapt is BaseDatabaseOperations.adapt_integerfield_value or adapt is _postgresql_adapt(connection)
    return False


def _postgresql_adapt(connection: Any) -> Any:
    """Django's own PostgreSQL adapt_integerfield_value, where connection is
    one of its PostgreSQL backend's (the module is loaded then), else None."""
    if getattr(connection, "vendor", None) != "postgresql":
        return None
    module = sys.modules.get("django.db.backends.postgresql.operations")
    ops = getattr(module, "DatabaseOperations", None)
    return getattr(ops, "adapt_integerfield_value", None)


# SQLite: a column's definition in its table's own SQL, up to the next one.
_COLLATE = re.compile(r"\bCOLLATE\s+(\"[^\"]*\"|'[^']*'|`[^`]*`|\[[^\]]*\]|\w+)", re.IGNORECASE)


def _definitions(sql: str) -> list[str]:
    """The comma-separated parts of a CREATE TABLE's body, parentheses kept whole."""
    start = sql.find("(")
    if start < 0:
        return []
    parts, depth, current, quote = [], 0, [], ""
    for ch in sql[start + 1:]:
        if quote:
            current.append(ch)
            if ch == quote:
                quote = ""
            continue
        if ch in "\"'`":
            quote = ch
        elif ch == "[":
            quote = "]"
        elif ch == "(":
            depth += 1
        elif ch == ")":
            if depth == 0:
                break
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
            continue
        current.append(ch)
    parts.append("".join(current).strip())
    return parts


def _sqlite_binary(sql: str | None, column: str) -> bool:
    if not sql:
        return False
    for part in _definitions(sql):
        name = part.split(None, 1)[0] if part else ""
        if name.strip("\"'`[]").lower() == column.lower():
            found = _COLLATE.search(part)
            return found is None or found.group(1).strip("\"'`[]").upper() == "BINARY"
    return False


_PG_COLLATION = (
    "SELECT co.collisdeterministic FROM pg_attribute a JOIN pg_collation co ON co.oid = a.attcollation"
    " WHERE a.attrelid = %s::regclass AND a.attname = %s AND NOT a.attisdropped")


# --- sums ------------------------------------------------------------------------


_EXACT_TYPES = frozenset({int, bool, decimal.Decimal})
_ZERO = decimal.Decimal(0)
_NOT_EXACT = [decimal.Inexact, decimal.Rounded, decimal.InvalidOperation, decimal.Overflow]


def exact_sum(values: list[Any]) -> bool:
    """Whether adding values in any order gives the same result: ints and
    finite Decimals whose sums all fit the context's precision, with room for
    a method's own start value and rounding. Every partial sum is a multiple
    of the finest place and below len(values) times the largest value.

    The finest place is that of the exact sum of the Decimals' magnitudes
    (an exact sum keeps its terms' finest exponent); a sum that does not fit
    the precision exactly fails the bound as well."""
    kinds = set(map(type, values))
    if not kinds <= _EXACT_TYPES:
        return False
    prec = decimal.getcontext().prec
    finest, largest = 0, -1
    if decimal.Decimal in kinds:
        decimals = [v for v in values if type(v) is decimal.Decimal] if len(kinds) > 1 else values
        magnitudes = list(map(decimal.Decimal.copy_abs, decimals))
        exact = decimal.Context(prec=prec, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=_NOT_EXACT)
        try:
            with decimal.localcontext(exact):
                total = sum(magnitudes, _ZERO)
        except decimal.DecimalException:
            return False
        if not total.is_finite():
            return False
        exponent = total.as_tuple().exponent
        finest = min(0, exponent) if type(exponent) is int else 0
        top = max(magnitudes)
        if top:
            largest = max(largest, top.adjusted())
    if kinds - {decimal.Decimal}:
        top_int = max(abs(v) for v in values if type(v) is not decimal.Decimal)
        if top_int:
            largest = max(largest, len(str(top_int)) - 1)
    digits = largest + 1 + len(str(len(values))) - finest
    return digits + 6 <= prec


def float_fields(model: Any, names: Iterable[str]) -> bool:
    """True if any of the names is not a field of model or is a float field."""
    for name in names:
        try:
            field = model._meta.get_field(name)
        except FieldDoesNotExist:
            return True
        if field.get_internal_type() == "FloatField":
            return True
    return False


def float_columns(table: str, columns: set[str]) -> bool:
    """True unless table is a model's and every column one of its non-float fields."""
    for model in apps.get_models(include_auto_created=True):
        if model._meta.db_table.lower() == table.lower():
            by_column = {f.column.lower(): f for f in model._meta.concrete_fields}
            return any(c.lower() not in by_column or by_column[c.lower()].get_internal_type() == "FloatField"
                       for c in columns)
    return True


def referenced(expression: Any) -> list[str] | None:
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
        names = referenced(source)
        if names is None:
            return None
        found += names
    return found


# Values a Q's leaf may compare with, keyed by type and value.
_PLAIN_VALUES = frozenset({type(None), bool, int, float, str, decimal.Decimal, datetime.date, datetime.datetime,
                           datetime.time})


def q_key(q: Any) -> Any:
    """A key of a Q tree by its structure, with each value's type (1, True
    and 1.0 are equal in Python, not to every column), or None where a leaf
    is no (lookup, plain value) pair: an expression there (a window, a
    subquery) may mean something else once every key's rows are in one query."""
    if type(q) is not Q:
        return None
    children = []
    for child in q.children:
        if type(child) is Q:
            found = q_key(child)
            if found is None:
                return None
            children.append(found)
        elif type(child) is tuple and len(child) == 2 and type(child[0]) is str:
            value = child[1]
            if type(value) in _PLAIN_VALUES:
                children.append((child[0], type(value), value))
            elif type(value) in (list, tuple) and all(type(v) in _PLAIN_VALUES for v in value):
                children.append((child[0], type(value), tuple((type(v), v) for v in value)))
            else:
                return None
        else:
            return None
    return (q.connector, q.negated, tuple(children))


_DJANGO_CODE = os.path.dirname(django.__file__) + os.sep


def constructs_plainly(cls: type) -> bool:
    """Whether making an aggregate of cls runs Django's own code only (every
    __new__ and __init__ of its classes, its metaclass type's call): nothing
    but the instance comes of it, so the batch may stand in for constructions
    it has seen make a plain one. A wrapper of one's own (functools.wraps
    keeps the name, not the code) makes every construction real."""
    if type(cls) is not type:
        return False
    for klass in cls.__mro__[:-1]:
        for name in ("__new__", "__init__"):
            found = vars(klass).get(name)
            if found is None:
                continue
            code = getattr(getattr(found, "__func__", found), "__code__", None)
            if code is None or not code.co_filename.startswith(_DJANGO_CODE):
                return False
    return True


def grouped_args(args: tuple[Any, ...]) -> bool:
    """Whether a filter's positional args may go into a grouped query as they
    are: Django's own Q objects (a subclass may build its condition its own
    way) over plain values."""
    return all(q_key(a) is not None for a in args)


def orders_by_pk(queryset: Any) -> bool:
    """Whether queryset orders its rows totally (by primary key last), so that
    a grouped query gives each key's rows in the order the key's own does."""
    if not queryset.ordered:
        return False
    order = list(queryset.query.order_by) or list(queryset.model._meta.ordering or ())
    pk = queryset.model._meta.pk
    return bool(order) and isinstance(order[-1], str) and order[-1].lstrip("-") in ("pk", pk.name, pk.attname)


# --- queries and rows ------------------------------------------------------------


def plain_rows(queryset: Any) -> bool:
    """Whether queryset's rows are model instances with nothing put on them
    beyond their fields (no extra select or annotation)."""
    query = queryset.query
    return not query.extra and not query.annotations and not query.values_select


def unloaded(instances: Any) -> bool:
    """Whether instances is a query set that has not loaded its rows yet."""
    return isinstance(instances, models.QuerySet) and instances._result_cache is None


# What the batch's answers stand for; a class that defines any of them
# itself is asked for real. The companion's own query set (with_figures)
# only batches what it loads and is Django's otherwise.
_QUERY_SET_NAMES = ("filter", "exclude", "all", "count", "aggregate", "_filter_or_exclude",
                    "_filter_or_exclude_inplace", "__iter__", "__len__", "__bool__", "__getitem__",
                    "_fetch_all", "iterator", "_iterator", "values", "values_list", "annotate", "order_by")
_MANAGER_NAMES = ("filter", "exclude", "all", "count", "aggregate", "values", "values_list", "annotate",
                  "order_by", "none")
_MANAGER_METHOD = models.Manager.filter.__code__
_COMPANION_QUERY_SETS = "models_control_django.querysets"  # what from_queryset() makes: get_queryset().name


def _defined_by(cls: type, name: str) -> type | None:
    for klass in cls.__mro__:
        if name in vars(klass):
            return klass
    return None


def _own_query_set_class(cls: type) -> bool:
    for name in _QUERY_SET_NAMES:
        klass = _defined_by(cls, name)
        if klass is not models.QuerySet and getattr(klass, "__module__", None) != _COMPANION_QUERY_SETS:
            return False
    return True


def _own_manager_class(cls: type) -> bool:
    for name in _MANAGER_NAMES:
        value = getattr(cls, name, None)
        if value is None:
            continue
        if getattr(value, "__code__", None) is not _MANAGER_METHOD and _defined_by(cls, name) not in (
                models.manager.BaseManager, models.Manager):
            return False
    return True


def _init_free(model: Any) -> bool:
    """Whether building model's rows with object.__new__ and their values in
    the dict gives what Model.from_db gives."""
    if (any(("__init__" in vars(k) or "__setattr__" in vars(k)) for k in model.__mro__
            if k is not models.Model and k is not object)
            or getattr(model.from_db, "__func__", None) is not getattr(models.Model.from_db, "__func__", None)
            or pre_init.has_listeners(model) or post_init.has_listeners(model)):
        return False
    # Django's own descriptors at the attnames: a read gives the dict's
    # value, a write only stores it (and drops a stale related object).
    for field in model._meta.concrete_fields:
        if type(_class_attribute(model, field.attname)) not in (DeferredAttribute, ForeignKeyDeferredAttribute):
            return False
    return True


def _class_attribute(cls: type, name: str) -> Any:
    for klass in cls.__mro__:
        if name in vars(klass):
            return vars(klass)[name]
    return None


def _data_descriptors(cls: type) -> frozenset[str]:
    """Names whose class attribute takes precedence over the instance's dict
    and may give something else: a foreign key's id field, whose setter only
    clears a cache and whose getter gives the dict's value, is not one."""
    return frozenset(name for klass in cls.__mro__ for name, value in vars(klass).items()
                     if (hasattr(type(value), "__set__") or hasattr(type(value), "__delete__"))
                     and not (isinstance(value, DeferredAttribute) and type(value).__get__ is DeferredAttribute.__get__
                              and value.field.attname == name))


def _own_getattribute(cls: type) -> bool:
    return _defined_by(cls, "__getattribute__") is not object


# How the methods' reads of an instance are answered (Gate.row_view).
DIRECT, SEPARATE, HOST = "direct", "separate", "host"


# --- which getters are the module's methods ----------------------------------------

# A figure of one of the module's methods, computed with the batch's view of
# the instance; any other cached getter, run on the instance; anything else.
FIGURE, CACHED, OTHER = range(3)
_CACHED_TYPES = (functools.cached_property, django_cached_property)


def kind(cls: type, name: str) -> tuple[int, Any]:
    for klass in cls.__mro__:
        value = vars(klass).get(name)
        if value is None and name not in vars(klass):
            continue
        if isinstance(value, figure) and contract(value.method) is not None:
            return FIGURE, value
        if isinstance(value, _CACHED_TYPES):
            return CACHED, value
        return OTHER, None
    return OTHER, None


def contract(method: Any) -> Contract | None:
    """The contract of one of the module's methods, or of a function standing
    for one under its qualified name (a rendition of it, as the benchmark's):
    the reads the batch can answer for."""
    found = contract_of(method)
    if found is None and getattr(method, "__module__", None) != "models_control":
        name = getattr(method, "__qualname__", None)
        found = CONTRACTS.get(name) if isinstance(name, str) else None
    return found


@functools.lru_cache(maxsize=None)
def rows_read(method: Any, arguments: tuple[Any, ...]) -> dict[Any, tuple[str, ...]]:
    """What a module method reads on the rows of each model it receives."""
    found: dict[Any, tuple[str, ...]] = {}
    known = contract(method)
    if known is not None:
        for parameter, argument in zip(known.parameters, arguments):
            found[argument] = found.get(argument, ()) + known.models.get(parameter, Use()).rows
    return found


def _module_figures_of(models: Any) -> list[tuple[figure[Any], Contract]]:
    """Every figure of the registry's models that one of the module's methods
    computes, with that method's contract, model by model."""
    found = []
    for other in models.get_models():
        for fig in figures_of(other).values():
            known = contract(fig.method)
            if known is not None:
                found.append((fig, known))
    return found


def _read_on_rows(model: Any, keywords: frozenset[str], figures: list[tuple[figure[Any], Contract]]) -> tuple[str, ...]:
    read: dict[str, None] = {}
    for fig, known in figures:
        for parameter, argument in zip(known.parameters, fig.arguments):
            use = known.models.get(parameter)
            if argument is model and use is not None and keywords.intersection(use.keywords):
                read.update(dict.fromkeys(use.rows))
    return tuple(read)


def _fields_read(model: Any, gate: Gate) -> tuple[str, ...] | None:
    if figures_of(model):
        return None  # rows that compute figures of their own read what their methods read
    meta = getattr(model, "_meta", None)
    if meta is None:
        return None
    read: set[str] = set()
    for fig, _ in gate.registry_figures(model):
        read.update(rows_read(fig.method, fig.arguments).get(model, ()))
    plain = {f.attname for f in meta.concrete_fields if not f.is_relation}
    for name in read:
        # A field read through Django's own descriptor, not a property over it.
        if name not in plain or not isinstance(_class_attribute(model, name), DeferredAttribute):
            return None
    return tuple(sorted(read))


# --- the gate of one batch -----------------------------------------------------------


class Gate:
    """The decisions of one batch, each made once: the host may change a
    class between batches, not within one."""

    def __init__(self) -> None:
        self._memo: dict[Any, Any] = {}

    def close(self) -> None:
        self._memo.clear()

    def _once(self, key: Any, decide: Any, *args: Any) -> Any:
        found = self._memo.get(key, _MISSING)
        if found is _MISSING:
            found = self._memo[key] = decide(*args)
        return found

    def vendor(self, alias: str) -> str:
        return self._once(("vendor", alias), lambda: connections[alias].vendor)

    def queries(self, model: type) -> bool:
        """Whether the batch may answer model.objects' filter() and all():
        its manager, and the query set class it makes, are Django's own
        where the answers stand for them."""
        return self._once(("queries", model), _own_queries, model)

    def rows_built(self, queryset: Any) -> bool:
        """Whether queryset's rows may be built from its values without
        Model.__init__ (else they come from iterating it: Model.from_db)."""
        query = queryset.query
        return (self._once(("init free", queryset.model), _init_free, queryset.model)
                and queryset._iterable_class is ModelIterable and not query.select_related
                and plain_rows(queryset) and not queryset._known_related_objects
                and not queryset._prefetch_related_lookups and query.deferred_loading == (frozenset(), True))

    def loads_built(self, queryset: Any) -> bool:
        """Whether the batch may load queryset's rows itself, from its own
        statement's values (rows_built): a query set of Django's own
        iteration and fetching, that batches nothing of its own when loaded."""
        return (self._once(("query set class", type(queryset)), _own_query_set_class, type(queryset))
                and getattr(queryset, "_mcb_figures", None) is None and not queryset.query.combinator
                and self.rows_built(queryset))

    def reads_values(self, model: type, name: str) -> bool:
        """Whether reading name on an instance of model that holds it gives
        its dict's value: no __getattribute__ of the model's own and no data
        descriptor of its class over the name (row_view's DIRECT, for one name)."""
        return (not self._once(("getattribute", model), _own_getattribute, model)
                and name not in self._once(("descriptors", model), _data_descriptors, model))

    def row_view(self, instance: Any) -> str:
        """DIRECT: the instance's dict answers the methods' reads of what it
        holds; SEPARATE: a data descriptor of the class over one of those
        names, so every read asks the instance; HOST: the class has its own
        __getattribute__, which every read, figures included, goes through."""
        cls = type(instance)
        if self._once(("getattribute", cls), _own_getattribute, cls):
            return HOST
        overridden = self._once(("descriptors", cls), _data_descriptors, cls)
        return DIRECT if overridden.isdisjoint(instance.__dict__) else SEPARATE

    def row_views(self, instances: list[Any]) -> set[str]:
        """The row_view of each of instances, as a set; asked per class where
        the class decides it for every instance."""
        found: set[str] = set()
        for cls in {type(inst) for inst in instances}:
            if self._once(("getattribute", cls), _own_getattribute, cls):
                found.add(HOST)
            elif not self._once(("descriptors", cls), _data_descriptors, cls):
                found.add(DIRECT)
            else:
                # row_view() of each instance of cls, the class's part asked once.
                overridden = self._once(("descriptors", cls), _data_descriptors, cls)
                disjoint = overridden.isdisjoint
                views = {DIRECT if disjoint(inst.__dict__) else SEPARATE for inst in instances if type(inst) is cls}
                found.update(views)
        return found

    def fields_read(self, model: Any) -> tuple[str, ...] | None:
        """The fields the figures of the batch's models read on rows of
        model, when that is all they read of them; else None (every field)."""
        return self._once(("fields read", model), _fields_read, model, self)

    def read_on_rows(self, model: Any, keywords: frozenset[str]) -> tuple[str, ...]:
        """What the module's methods that filter model by one of keywords
        read on the rows they get (fields, properties, figures): the values
        whose sums must not depend on the rows' order."""
        return self._once(("read on rows", model, keywords), lambda: _read_on_rows(
            model, keywords, self.registry_figures(model)))

    def registry_figures(self, model: Any) -> list[tuple[figure[Any], Contract]]:
        """The figures of the module's methods in model's app registry, and
        their contracts: looked up once per batch for every question above."""
        models = registry(model)
        return self._once(("registry figures", models), _module_figures_of, models)

    def module_figures(self, model: type) -> list[tuple[str, Any]]:
        """The figures of model that the module's methods compute, by name."""
        return self._once(("module figures", model), lambda: [
            (name, fig) for name, fig in figures_of(model).items() if kind(model, name)[0] == FIGURE])

    def has_figures(self, model: type) -> bool:
        return self._once(("figures", model), lambda: bool(figures_of(model)))

    def as_loaded(self, model: Any, instances: list[Any]) -> bool:
        """Whether instances, just loaded, are what model.objects.filter(pk=...)
        would give: every field loaded, from the database it reads, through a
        manager of Django's own that adds no filter of its own."""
        manager = getattr(model, "objects", None)
        if manager is None or getattr(type(manager), "get_queryset", None) is not models.Manager.get_queryset \
                or not self.queries(model):
            return False
        db = manager.db
        fields = frozenset(f.attname for f in model._meta.concrete_fields)
        return all(inst._state.db == db and inst.__dict__.keys() >= fields for inst in instances)

    def binds_as_is(self, field: Any, keys: list[Any], connection: Any) -> bool:
        """Whether field binds each of keys (all of one type) as the key itself,
        so that they need no preparing one by one."""
        return bool(keys) and type(keys[0]) is int and self._once(
            ("binds as is", type(field), connection.alias), _binds_ints_as_is, type(field), connection)

    def key_type(self, model: Any, field: Any, connection: Any) -> type | None:
        """The type whose keys the database compares on field's column as
        Python's == does: int, str or None (no grouping)."""
        found = _field_key_type(field, connection)
        if found is str and not self._once(("collation", connection.alias, model._meta.db_table, field.column),
                                           _binary_collation, connection, model._meta.db_table, field.column):
            return None
        return found


def _own_queries(model: type) -> bool:
    manager = getattr(model, "objects", None)
    if manager is None or not _own_manager_class(type(manager)):
        return False
    queryset = manager.get_queryset()
    return _own_query_set_class(type(queryset)) and queryset._iterable_class is ModelIterable


def _binary_collation(connection: Any, table: str, column: str) -> bool:
    """Whether the database itself reports column's collation as one under
    which strings are equal only when byte-equal, read from its catalog."""
    with connection.cursor() as cursor:
        if connection.vendor == "sqlite":
            cursor.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = %s", [table])
            row = cursor.fetchone()
            return _sqlite_binary(row[0] if row else None, column)
        if connection.vendor == "postgresql":
            cursor.execute(_PG_COLLATION, [connection.ops.quote_name(table), column])
            row = cursor.fetchone()
            return bool(row and row[0])
    return False
