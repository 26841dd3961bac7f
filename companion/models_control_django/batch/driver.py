"""The batch's driver: what the module's native answers ask on a miss.

During a batch the module's methods are called with a row of the module's
own (its ``Batch``, ``type(method)._batch``) as request and its stand-ins
for the classes they receive; those answer a hit from per-key tables in C.
On a miss they ask this driver, which decides with the gate (gate.py) and
hands back a table (tables.py) or the real object. Nothing of Django and no
module's namespace is replaced: the answers reach only the module's own
calls, and a rendition of a method (the benchmark's) only through
``raw(connection, statement, params)`` of the current batch.

A batch runs in a copy of the caller's context, where figures.current_batch
is its driver: a figure read on an instance by a getter of the host's is
computed in the batch, and no other thread, task or greenlet sees it.
"""

from __future__ import annotations

import contextvars
from typing import Any

from django.core.exceptions import FieldDoesNotExist
from django.db import Error as DatabaseError
from django.db import connection as default_connection
from django.db import connections, models
from django.db.models import Q
from django.db.models.constants import LOOKUP_SEP

from models_control_django.batch import gate
from models_control_django.batch.statements import NativeBatch, prepared
from models_control_django.batch.tables import _PLAIN_SIZE, Grouped, Once, OwnKey, RawSums, _frozen, model_rows
from models_control_django.figures import current_batch, figure, figures_of

_MISSING: Any = object()


class _Group:
    """What the driver keeps of a native group: its instances, the keys a
    grouped statement asks for (their values of one field), and whether they
    are rows as the model's own query gives them."""

    def __init__(self, model: type, instances: list[Any]) -> None:
        self.model, self.instances = model, instances
        self._keys: dict[tuple[str, str], list[Any] | None] = {}
        self.as_loaded = False

    def keys(self, attname: str, vendor: str) -> list[Any] | None:
        """The distinct keys of attname, None when they are of more than one
        type (the database may match both where Python does not)."""
        memo = (attname, vendor)
        if memo in self._keys:
            return self._keys[memo]
        # A deferred field is not loaded for this: its value is not in the dict.
        values = [v for v in [inst.__dict__.get(attname) for inst in self.instances] if v is not None]
        types = set(map(type, values))
        found = None
        if types == {int} or types == {str}:
            found = gate.admitted_keys(values, vendor)
        self._keys[memo] = found
        return found


_NO_ARGS = ((), ())
# The key target of the raw statements: always the instance's own id.
_RAW = ("raw SQL",)


class _Computing:
    """A figure's info for the driver: what its method reads on the instance,
    and where a key it queries with may come from."""

    __slots__ = ("instance", "_orders")

    def __init__(self, method: Any) -> None:
        known = gate.contract(method)
        self.instance = known.instance if known is not None else ()
        self._orders: dict[Any, tuple[str, ...]] = {}

    def key_order(self, model: type, target: Any) -> tuple[str, ...]:
        """The instance's fields a method reads, as candidates for a key of
        target: the primary key first where target refers to it, last
        elsewhere (a sale's invoice number may equal its id)."""
        found = self._orders.get((model, target))
        if found is None:
            meta = getattr(model, "_meta", None)
            keys = {f.attname for f in meta.concrete_fields} if meta is not None else set()
            pk = getattr(meta, "pk", None)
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


class Driver:
    """One batch's driver: its native batch, gate and tables. close() drops
    them all, so that nothing is left to the cyclic collector."""

    def __init__(self, admitted: gate.Gate) -> None:
        self.gate = admitted
        self.native = NativeBatch(self, default_connection)
        # Aggregates answered from the tables; of those, the ones whose making
        # the module's methods may leave to the batch (Sum(field)).
        self.native.aggregates = dict(_PLAIN_SIZE)
        self.native.constructed = {cls: None for cls in _PLAIN_SIZE if gate.constructs_plainly(cls)}
        self.native.q_type = Q  # filters with Q args keyed in C by the trees' structure
        self._prepared: dict[Any, list[Any]] = {}
        # Errors of keys the database refused, by id: their instance's own.
        self.own_errors: dict[int, BaseException] = {}
        self._figures: dict[int, tuple[Any, Any]] = {}  # id(figure descriptor) -> (it, its Figure)
        self._stand_ins: dict[int, tuple[Any, Any]] = {}
        self._once: dict[Any, Any] = {}
        self._grouped: dict[Any, Grouped | None] = {}
        self.sums = RawSums()

    def close(self) -> None:
        for grouped in self._grouped.values():
            if grouped is not None:
                grouped.close()
        for held in (self.own_errors, self._figures, self._stand_ins, self._once, self._grouped,
                     self._prepared):
            held.clear()
        self.sums.close()
        self.gate.close()
        self.native.close()

    # instances and figures

    def group(self, model: type, instances: list[Any]) -> Any:
        """A native group of instances and its rows, its figures those of the
        module's methods the rows answer: none where every read must go
        through the model's own __getattribute__ (figure.__get__ then)."""
        views = self.gate.row_views(instances)
        group = self.native.group(model, instances, views == {gate.DIRECT})
        group.info = _Group(model, instances)
        if gate.HOST not in views:
            group.figures = {name: self.figure_of(fig) for name, fig in self.gate.module_figures(model)}
        return group

    def rows_of(self, model: type, rows: list[Any]) -> list[Any]:
        """Rows that a method receives from a query: those of a model with
        figures compute them in this batch too (a client reads its sales')."""
        if not rows or not self.gate.has_figures(model):
            return rows
        rows_made: list[Any] = self.native.rows(rows, self.group(model, rows))
        return rows_made

    def figure_of(self, fig: figure[Any]) -> Any:
        """The native Figure of one of the module's methods, made once per batch."""
        found = self._figures.get(id(fig))
        if found is None:
            made = self.native.figure(fig.attrname, fig.method, tuple(self.stand_in(a) for a in fig.arguments),
                                      _Computing(fig.method))
            found = self._figures[id(fig)] = (fig, made)
        return found[1]

    def stand_in(self, argument: Any) -> Any:
        """What a method receives for argument: a model whose queries the
        gate admits gets the module's stand-in, one it declines itself."""
        found = self._stand_ins.get(id(argument))
        if found is None:
            if isinstance(argument, type) and issubclass(argument, models.Model):
                stand_in = self.native.model(argument) if self.gate.queries(argument) else argument
            else:
                stand_in = self.native.conf(argument)
            found = self._stand_ins[id(argument)] = (argument, stand_in)
        return found[1]

    def read(self, instance: Any, fig: figure[Any]) -> Any:
        """A figure read on an instance itself while the batch runs (by a
        getter of the host's, or through a model's own __getattribute__):
        the native batch's read asks here at the first read of fig, and
        answers the next ones itself from what this hands it."""
        made = self.figure_of(fig) if gate.contract(fig.method) is not None else None
        self.native.read_as(fig, made)  # which keeps fig, so that its id stays its own
        row = self.native.row_of(instance)
        if row is None or made is None:
            return fig.method(instance, *fig.arguments)
        return self.native.compute(row, made)

    def prepared(self, grouped: Grouped) -> list[Any]:
        """grouped's keys as its field binds them, prepared once per batch for
        every statement over the same keys and column type."""
        field = grouped.key_field.target_field if grouped.key_field.is_relation else grouped.key_field
        memo = (id(grouped.keys), type(field), grouped.base.db)
        found = self._prepared.get(memo)
        if found is None:
            connection = connections[grouped.base.db]
            found = self._prepared[memo] = grouped.keys if self.gate.binds_as_is(field, grouped.keys, connection) \
                else prepared(field, grouped.keys, connection)
        return found

    def key_source(self, value: Any, target: Any) -> tuple[_Group, list[str]] | None:
        """The group of the row being computed and its fields that hold value
        (type and value equal), in the order the method's reads make likely
        for target: any of them gives the same answers, since a grouped
        statement over a field's keys answers each of its keys exactly."""
        if type(value) not in (int, str):
            return None
        current = self.native.current()
        if current is None:
            return None
        row, computing = current
        info = computing.info
        if not isinstance(info, _Computing):
            return None
        group = self.native.group_of(row).info
        values = self.native.instance_of(row).__dict__
        found = [name for name in info.key_order(group.model, target)
                 if type(values.get(name)) is type(value) and values[name] == value]
        return (group, found) if found else None

    # what the native answers ask on a miss

    def filter(self, batch: Any, model: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        manager = model.objects
        if args and not gate.grouped_args(args):
            return manager.filter(*args, **kwargs)
        if len(kwargs) == 1:
            ((field, value),) = kwargs.items()
            if (type(value) is int and gate.refused(value, "")) or (
                    type(value) is str and gate.refused(value, self.gate.vendor(manager.db))):
                return self.native.table(model, field, None, OwnKey(self, manager.filter(*args, **kwargs)), True)
            grouped = self._grouped_for(model, args, field, value)
            if grouped is not None:
                return grouped.keyed_table()
        key = _frozen(args, kwargs)
        if key is None:
            return manager.filter(*args, **kwargs)
        key = (model, key)
        once = self._once.get(key)
        if once is None:
            once = self._once[key] = self.native.table(model, None, None, Once(self, manager.filter(*args, **kwargs)),
                                                       True)
        return once

    def all(self, batch: Any, model: Any) -> Any:
        return self.native.table(model, None, None, Once(self, model.objects.all()), True)

    def raw(self, batch: Any, connection: Any, statement: Any, key: int) -> dict[Any, tuple[Any, ...]] | None:
        """Every key's row of a recognised single-key sum from one grouped
        statement, or None: another statement or caller runs for real."""
        parsed = self.sums.parse(statement)
        if parsed is None:
            return None
        if gate.refused(key, getattr(connection, "vendor", "")):
            # Its own statement, whose failure is its instance's alone.
            try:
                with connection.cursor() as cursor:
                    cursor.execute(statement, [key])
                    return {key: cursor.fetchone()}
            except DatabaseError as e:
                self.own_errors[id(e)] = e
                raise
        source = self.key_source(key, _RAW)
        if source is None:
            return None
        group, names = source
        found: dict[Any, tuple[Any, ...]] | None = self.sums.answer(connection, statement, parsed, key, group, names)
        return found

    def _grouped_for(self, model: Any, args: tuple[Any, ...], field: str,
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

    def _new_grouped(self, model: Any, args: tuple[Any, ...], field: str, group: _Group,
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
        if not keys or type(keys[0]) is not self.gate.key_type(model, target, connection):
            return None
        grouped = Grouped(self, model, args, field, target, keys)
        if not args and group.as_loaded and model is group.model and target.primary_key and name == target.attname:
            grouped.own = group
        return grouped


# --- the run -----------------------------------------------------------------------


def wanted(model: type, names: tuple[str, ...]) -> list[str]:
    """The names to compute on model: all its declared figures when none is
    given; of those given, the cached ones (a figure, functools' or Django's
    cached_property). A plain property keeps no value, so there is nothing to
    prefetch."""
    if not names:
        return list(figures_of(model))
    found = []
    for name in names:
        if not any(name in vars(klass) for klass in model.__mro__):
            raise ValueError(f"{model.__name__} has no figure {name!r}")
        if isinstance(getattr(model, name, None), figure) or gate.kind(model, name)[0] in (gate.FIGURE, gate.CACHED):
            found.append(name)
    return found


def prefetch(instances: Any, names: tuple[str, ...], loaded: bool) -> list[Any]:
    admitted = gate.Gate()  # the batch's: its first decision is how to load the rows
    found = model_rows(instances) if gate.unloaded(instances) and admitted.loads_built(instances) else None
    rows = list(instances) if found is None else found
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
    contextvars.copy_context().run(_run, work, loaded, admitted)
    return rows


def _run(work: list[tuple[type, list[Any], list[str]]], loaded: bool, admitted: gate.Gate) -> None:
    """The batch, in a context of its own."""
    driver = Driver(admitted)
    current_batch.set(driver)
    try:
        for model, insts, names in work:
            group = driver.group(model, insts)
            group.info.as_loaded = loaded and driver.gate.as_loaded(model, insts)
            # The module's figures computed at once, any other cached getter read.
            items = [driver.figure_of(attr) if kind == gate.FIGURE else name
                     for name, (kind, attr) in ((name, gate.kind(model, name)) for name in names)]
            rows = driver.native.rows(insts, group)  # all first: own rows are handed over
            driver.native.run(rows, items, (DatabaseError,), driver.own_errors)
    finally:
        driver.close()
