"""The batch: its groups of instances, its rows, the computation of each
figure with the batch's stand-ins, and the run over a page.

A batch is made per ``prefetch_figures`` call and runs in a copy of the
caller's context (figures.current_batch holds it there): another thread,
task or greenlet sees no batch. What the batch may answer is the gate's
(gate.py); the answers are its tables' (tables.py).
"""

from __future__ import annotations

import contextvars
import functools
from typing import Any

from django.core.exceptions import FieldDoesNotExist
from django.db import DEFAULT_DB_ALIAS, connections, models
from django.db import Error as DatabaseError
from django.db.models import Q
from django.db.models.constants import LOOKUP_SEP

from models_control_django.batch import gate
from models_control_django.batch.answers import (
    ROW_TYPES,
    Answered,
    BatchedConnection,
    ConfStandIn,
    ModelStandIn,
    lazy_filter,
)
from models_control_django.batch.tables import Grouped, Once, OwnKey, RawSums, _frozen
from models_control_django.figures import current_batch, figure

_MISSING: Any = object()


@functools.lru_cache(maxsize=None)
def _key_fields(cls: type) -> frozenset[str]:
    meta = getattr(cls, "_meta", None)
    if meta is None:
        return frozenset()
    return frozenset(f.attname for f in meta.concrete_fields)


class _Group:
    """Instances of one model computed together: the keys a grouped query asks
    for are their values of one field."""

    def __init__(self, batch: Batch, model: type, instances: list[Any]) -> None:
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
            if type(value) in (int, str) and not gate.refused(value, vendor):
                seen[value] = None
        found = list(seen) if len(types) == 1 and types <= {int, str} else None
        self._keys[memo] = found
        return found


_NO_ARGS = ((), ())
# The key target of the raw statements: always the instance's own id.
_RAW = ("raw SQL",)


class _Computing:
    """A figure as a batch calls it: its stand-ins, what its method reads on
    the rows of each model, and where a key it queries with may come from."""

    __slots__ = ("attr", "stand_ins", "rows_read", "instance", "_orders")

    def __init__(self, batch: Batch, attr: Any) -> None:
        self.attr = attr  # kept, so that its id stays its own for the batch's length
        self.stand_ins = tuple(batch.stand_in(a) for a in attr.arguments)
        self.rows_read = gate.rows_read(attr.method, attr.arguments)
        contract = gate.contract(attr.method)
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




class Batch:
    """One batch: its groups, rows, stand-ins, tables and failures. close()
    drops them all, so that nothing is left to the cyclic collector."""

    def __init__(self) -> None:
        self.gate = gate.Gate()
        self.failed: dict[tuple[int, str], BaseException] = {}
        # Errors of keys the database refused, by id: their instance's own.
        self.own_errors: dict[int, BaseException] = {}
        self.calls: dict[Any, Any] = {}
        self.kinds: dict[tuple[type, str], tuple[int, Any]] = {}
        # The computations, innermost last: (row, its figure's _Computing), or
        # (None, None) while host code runs (a getter, a Conf callable), whose
        # own queries the batch does not answer.
        self.computing: list[tuple[Any, Any]] = []
        self._rows: dict[int, Any] = {}
        self._stand_ins: dict[int, tuple[Any, Any]] = {}
        self._arguments: dict[int, _Computing] = {}
        self._once: dict[Any, Once] = {}
        self._grouped: dict[Any, Grouped | None] = {}
        self.sums = RawSums()
        self._groups: list[_Group] = []

    def close(self) -> None:
        for grouped in self._grouped.values():
            if grouped is not None:
                grouped.close()
        for held in (self.failed, self.own_errors, self.calls, self.kinds, self._rows, self._stand_ins,
                     self._arguments, self._once, self._grouped):
            held.clear()
        self.sums.close()
        self.gate.close()
        self._groups.clear()
        self.computing.clear()

    # instances and figures

    def group(self, model: type, instances: list[Any]) -> _Group:
        group = _Group(self, model, instances)
        self._groups.append(group)  # keeps the instances alive for the ids below
        return group

    def row(self, instance: Any, group: _Group) -> Any:
        row = self._rows[id(instance)] = ROW_TYPES[self.gate.row_view(instance)](instance, group)
        return row

    def rows_of(self, model: type, rows: list[Any]) -> list[Any]:
        """Rows that a method receives from a query: those of a model with
        figures compute them in this batch too (a client reads its sales')."""
        if not rows or not self.gate.has_figures(model):
            return rows
        group = self.group(model, rows)
        return [self.row(row, group) for row in rows]

    def read(self, instance: Any, attr: figure[Any]) -> Any:
        """A figure read on an instance itself while the batch runs (by a
        getter that is not one of the module's methods)."""
        row = self._rows.get(id(instance))
        if row is None or row._mcb_instance is not instance or (
                id(attr) not in self._arguments and gate.contract(attr.method) is None):
            return self.host(attr.method, instance, *attr.arguments)
        return self.compute(row, attr)

    def host(self, call: Any, *args: Any, **kwargs: Any) -> Any:
        """call(*args, **kwargs) as host code: the batch answers none of its
        own queries (the figures it reads are still the batch's)."""
        computing = self.computing
        computing.append((None, None))
        try:
            return call(*args, **kwargs)
        finally:
            computing.pop()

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
        """What a method receives for argument: a model whose queries the
        gate admits gets a stand-in, one it declines itself."""
        found = self._stand_ins.get(id(argument))
        if found is None:
            if isinstance(argument, type) and issubclass(argument, models.Model):
                stand_in: Any = ModelStandIn(self, argument) if self.gate.queries(argument) else argument
            else:
                stand_in = ConfStandIn(self, argument)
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
        if row is None:
            return None
        values = row._mcb_instance.__dict__
        found = [name for name in computing.key_order(row._mcb_group.model, target)
                 if type(values.get(name)) is type(value) and values[name] == value]
        return (row._mcb_group, found) if found else None

    def read_on(self, model: Any) -> tuple[str, ...]:
        """What the method being computed reads on the rows of model."""
        if not self.computing or self.computing[-1][1] is None:
            return ()
        return self.computing[-1][1].rows_read.get(model, ())

    # queries

    def filter(self, model: type[models.Model], args: tuple[Any, ...], kwargs: dict[str, Any],
               made: dict[str, list[Grouped]] | None = None) -> Any:
        manager = model.objects
        if args and not all(isinstance(a, Q) for a in args):
            return manager.filter(*args, **kwargs)
        if len(kwargs) == 1:
            ((field, value),) = kwargs.items()
            if (type(value) is int and gate.refused(value, "")) or (
                    type(value) is str and gate.refused(value, self.gate.vendor(manager.db))):
                return Answered(OwnKey(self, manager.filter(*args, **kwargs)), manager, args, kwargs)
            grouped = self._grouped_for(model, args, field, value)
            if grouped is not None:
                if made is not None and not args:
                    known = made.setdefault(field, [])
                    if grouped not in known:
                        known.append(grouped)
                return Answered(grouped.answers(value, self.read_on(model)), manager, args, kwargs)
        key = _frozen(args, kwargs)
        if key is None:
            return lazy_filter(manager, args, kwargs)
        key = (model, key)
        once = self._once.get(key)
        if once is None:
            once = self._once[key] = Once(self, manager.filter(*args, **kwargs))
        return Answered(once, manager, args, kwargs)

    def _grouped_for(self, model: type[models.Model], args: tuple[Any, ...], field: str,
                     value: Any) -> Grouped | None:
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
                     name: str) -> Grouped | None:
        """Checked once per batch: a key is kept only for a field that passed."""
        if LOOKUP_SEP in field:
            return None
        try:
            target: Any = model._meta.get_field(field)
        except FieldDoesNotExist:
            return None
        if not getattr(target, "concrete", False) or target.many_to_many:
            return None
        connection = connections[model.objects.db]
        keys = group.keys(name, connection.vendor)
        if keys is not None and keys and type(keys[0]) is not self.gate.key_type(model, target, connection):
            keys = None
        grouped = None if keys is None else Grouped(self, model, args, field, target.attname, keys)
        if grouped is not None and not args and group.as_loaded and model is group.model \
                and target.primary_key and name == target.attname:
            grouped.own = group
        return grouped

    def raw(self, target: Any, sql: Any, params: Any) -> Any:
        """The row of a recognised single-key sum a module method sends, from
        its grouped statement; None for any other statement or caller, OwnKey
        for a key the database may refuse."""
        if not self.computing or self.computing[-1][0] is None:
            return None  # host code's own statement
        if params is None:
            found = self.sums.texts.get(sql)
        elif type(params) in (list, tuple) and len(params) == 1 and type(params[0]) is int:
            found = self.sums.texts.get((sql, params[0]))
        else:
            found = None
        if found is not None and found[0] is target:
            return found[1]
        parsed = self.sums.parse(sql, params)
        if parsed is None:
            return None
        key = parsed[-1]
        if gate.refused(key, getattr(target, "vendor", "")):
            return OwnKey
        source = self.key_source(key, _RAW)
        if source is None:
            return None
        group, names = source
        return self.sums.answer(target, sql, parsed, group, names)


# --- the run -----------------------------------------------------------------------


def wanted(model: type, names: tuple[str, ...]) -> list[str]:
    """The names to compute on model: all its declared figures when none is
    given; of those given, the cached ones (a figure, functools' or Django's
    cached_property). A plain property keeps no value, so there is nothing to
    prefetch."""
    from models_control_django.figures import declared_figures

    if not names:
        return list(declared_figures(model))
    found = []
    for name in names:
        if not any(name in vars(klass) for klass in model.__mro__):
            raise ValueError(f"{model.__name__} has no figure {name!r}")
        if isinstance(getattr(model, name, None), figure) or gate.kind(model, name)[0] in (gate.FIGURE, gate.CACHED):
            found.append(name)
    return found


def prefetch(instances: Any, names: tuple[str, ...], loaded: bool) -> list[Any]:
    rows = list(instances)
    by_model: dict[type, list[Any]] = {}
    seen: set[int] = set()
    for inst in rows:
        if id(inst) not in seen:
            seen.add(id(inst))
            by_model.setdefault(type(inst), []).append(inst)
    work = [(model, insts, wanted(model, names)) for model, insts in by_model.items()]
    if not any(names for _, _, names in work):
        return rows
    # Every connection made here, so that none is made (and left behind) in
    # the batch's own context.
    for alias in connections:
        connections[alias]
    contextvars.copy_context().run(_run, work, loaded)
    return rows


def _run(work: list[tuple[type, list[Any], list[str]]], loaded: bool = False) -> None:
    """The batch, in a context of its own. Django keeps its connections per
    thread (per context under an event loop): the default one is wrapped
    there for the length of the batch, and only there."""
    batch = Batch()
    current_batch.set(batch)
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


def _compute(batch: Batch, work: list[tuple[type, list[Any], list[str]]], loaded: bool) -> None:
    for model, insts, names in work:
        group = batch.group(model, insts)
        group.as_loaded = loaded and batch.gate.as_loaded(model, insts)
        # The module's figures computed at once, any other cached getter read.
        figures = [(name, gate.kind(model, name)) for name in names]
        for row in [batch.row(inst, group) for inst in insts]:  # all first: own rows are handed over
            for name, (kind, attr) in figures:
                try:
                    if kind == gate.FIGURE:
                        batch.compute(row, attr)
                    else:
                        getattr(row, name)
                except DatabaseError as e:
                    if id(e) not in batch.own_errors:
                        raise
                except Exception:
                    pass  # left uncomputed: a read raises it anew
