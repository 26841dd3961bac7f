"""What a batched method call receives: its instance as a row of the batch,
stand-ins for the classes it is called with, and the cursor its raw SQL
gets. Each answers from the batch's tables what the gate admitted and
hands everything else to the real object."""

from __future__ import annotations

from typing import Any

from django.db import Error as DatabaseError

from models_control_django.batch import gate
from models_control_django.batch.tables import OwnKey, _frozen
from models_control_django.figures import current_batch

_MISSING: Any = object()


# --- the connection the raw SQL goes through ---------------------------------------


class BatchedConnection:
    """Stands for a connection: everything goes to the wrapped object, and
    ``cursor()`` does too unless the caller is computing figures in a batch,
    whose cursor answers the module's statements it recognises and sends the
    rest to a real cursor."""

    __slots__ = ("_mcb_target",)

    def __init__(self, target: Any) -> None:
        object.__setattr__(self, "_mcb_target", target)

    def cursor(self, *args: Any, **kwargs: Any) -> Any:
        batch = current_batch.get()
        if batch is None or args or kwargs:
            return self._mcb_target.cursor(*args, **kwargs)
        return BatchCursor(batch, self._mcb_target)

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


class BatchCursor:
    """A cursor of the batch: a statement of one of the module's methods
    (the innermost computation, not a host getter it reads) that it
    recognises is answered from the grouped statement, with fetchone() and
    fetchall() only; anything else is a real cursor's, the statement run
    for real first if it was answered."""

    __slots__ = ("_batch", "_target", "_real", "_rows", "_statement")

    def __init__(self, batch: Any, target: Any) -> None:
        self._batch, self._target = batch, target
        self._real: Any = None
        self._rows: list[tuple[Any, ...]] | None = None
        self._statement: tuple[Any, Any] | None = None

    def _cursor(self) -> Any:
        if self._real is None:
            self._real = self._target.cursor()
        if self._statement is not None:
            # Asked beyond the answer: the statement's own cursor from here.
            (sql, params), self._statement, self._rows = self._statement, None, None
            self._real.execute(sql, params)
        return self._real

    def __enter__(self) -> BatchCursor:
        return self

    def __exit__(self, *exc: Any) -> None:
        real, self._real = self._real, None
        self._statement = self._rows = None
        if real is not None:
            real.__exit__(*exc)

    def close(self) -> None:
        self.__exit__(None, None, None)

    def execute(self, sql: Any, params: Any = None) -> Any:
        self._statement = self._rows = None
        answer = self._batch.raw(self._target, sql, params)
        if answer is OwnKey:
            try:
                return self._cursor().execute(sql, params)
            except DatabaseError as e:
                self._batch.own_errors[id(e)] = e
                raise
        if answer is None:
            return self._cursor().execute(sql, params)
        self._rows, self._statement = [answer], (sql, params)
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

    def __iter__(self) -> Any:
        return iter(self._cursor())

    def __getattr__(self, name: str) -> Any:
        return getattr(self._cursor(), name)


# --- query sets answered by the batch ----------------------------------------------


def lazy_filter(manager: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    """manager.filter(*args, **kwargs) whose filter is built only if something
    asks for its query (Django's related managers defer theirs the same way)."""
    qs = manager.all()
    if args or kwargs:
        qs._deferred_filter = (False, args, kwargs)
    return qs


class Answered:
    """What ``filter()`` and ``all()`` give the methods in a batch: rows,
    truth, items, count and aggregates from the batch's answers, as plain
    data; anything beyond that from the real query set, made on first use."""

    __slots__ = ("_answers", "_manager", "_args", "_kwargs", "_rows", "_real", "_ordered")

    def __init__(self, answers: Any, manager: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        self._answers, self._manager, self._args, self._kwargs = answers, manager, args, kwargs
        self._rows: list[Any] | None = None
        self._real: Any = None
        self._ordered: list[Any] | None = None

    def _query_set(self) -> Any:
        if self._real is None:
            self._real = lazy_filter(self._manager, self._args, self._kwargs)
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


# --- stand-ins for the classes the methods receive ---------------------------------


class ManagerStandIn:
    """``objects`` of a model's stand-in: filter() and all() answered by the
    batch, anything else the real manager's."""

    def __init__(self, batch: Any, model: type) -> None:
        self._batch, self._model = batch, model
        # field -> the batch's groupings of filter(<field>=k), no other filter
        self._grouped: dict[str, list[Any]] = {}
        # The queries run once per batch, by (field, flag) and for all():
        # filter(moneda_cambio=True), the company row.
        self._once: dict[Any, Any] = {}

    def filter(self, *args: Any, **kwargs: Any) -> Any:
        if not args and len(kwargs) == 1:
            for field, value in kwargs.items():
                if type(value) is bool:
                    once = self._once.get((field, value))
                    if once is not None:
                        return Answered(once, self._model.objects, args, kwargs)
                    answered = self._batch.filter(self._model, args, kwargs)
                    if type(answered) is Answered:
                        self._once[field, value] = answered.answers
                    return answered
                # A key that one of the groupings made already holds: any of
                # them answers it exactly, whichever row it came from.
                for grouped in self._grouped.get(field, ()):
                    if type(value) is grouped.key_type and value in grouped.key_set and not grouped.broken:
                        read = self._batch.read_on(self._model)
                        return Answered(grouped.answers(value, read), self._model.objects, args, kwargs)
        return self._batch.filter(self._model, args, kwargs, self._grouped)

    def all(self) -> Any:
        once = self._once.get(())
        if once is not None:
            return Answered(once, self._model.objects, (), {})
        answered = self._batch.filter(self._model, (), {})
        if type(answered) is Answered:
            self._once[()] = answered.answers
        return answered

    def __getattr__(self, name: str) -> Any:
        return getattr(self._model.objects, name)


class ModelStandIn:
    def __init__(self, batch: Any, model: type) -> None:
        self.objects = ManagerStandIn(batch, model)
        self._model = model

    def __getattr__(self, name: str) -> Any:
        return getattr(self._model, name)


class ConfStandIn:
    """A configuration class whose callables each run once per batch for the
    same arguments (Conf reads the company row at every call)."""

    def __init__(self, batch: Any, target: Any) -> None:
        self._batch, self._target = batch, target

    def __getattr__(self, name: str) -> Any:
        value = getattr(self._target, name)
        if not callable(value) or isinstance(value, type):
            return value
        batch, target = self._batch, id(self._target)
        calls = batch.calls

        def once(*args: Any, **kwargs: Any) -> Any:
            if not kwargs and len(args) == 1 and type(args[0]) is str:
                key: Any = (target, name, args[0])  # Conf.simbol(""), the methods' one call
            else:
                frozen = _frozen(args, kwargs)
                if frozen is None:
                    return batch.host(value, *args, **kwargs)
                key = (target, name, frozen)
            found = calls.get(key, _MISSING)
            if found is _MISSING:
                found = calls[key] = batch.host(value, *args, **kwargs)
            return found

        # Kept for the batch's length (no reference back to self): the next
        # read of name finds it without this call.
        self.__dict__[name] = once
        return once


# --- the instances, as the methods see them ----------------------------------------


class Row:
    """An instance as the module's methods see it in a batch (gate.DIRECT).
    It shares the instance's own ``__dict__``, so that a read of a loaded
    field or of a figure already computed is a plain attribute read; only a
    miss reaches ``__getattr__``: a figure is computed with the batch's
    stand-ins, anything else is the instance's own."""

    __slots__ = ("_mcb_instance", "_mcb_group", "__dict__")

    def __init__(self, instance: Any, group: Any) -> None:
        self._mcb_instance, self._mcb_group = instance, group
        self.__dict__ = instance.__dict__

    def __getattr__(self, name: str) -> Any:
        return _read(self, name)

    def __repr__(self) -> str:
        return f"<batched {self._mcb_instance!r}>"


class SeparateRow:
    """The same for an instance whose class has a data descriptor under a name
    its ``__dict__`` holds (gate.SEPARATE): every read is a call."""

    __slots__ = ("_mcb_instance", "_mcb_group")

    def __init__(self, instance: Any, group: Any) -> None:
        self._mcb_instance, self._mcb_group = instance, group

    def __getattr__(self, name: str) -> Any:
        return _read(self, name)

    def __repr__(self) -> str:
        return f"<batched {self._mcb_instance!r}>"


class HostRow(SeparateRow):
    """An instance whose class reads its attributes with a __getattribute__
    of its own (gate.HOST): every read, figures included, goes through it;
    a figure it reaches is computed in the batch (figure.__get__)."""

    __slots__ = ()

    def __getattr__(self, name: str) -> Any:
        return self._mcb_group.batch.host(getattr, self._mcb_instance, name)


ROW_TYPES = {gate.DIRECT: Row, gate.SEPARATE: SeparateRow, gate.HOST: HostRow}


def _read(row: Any, name: str) -> Any:
    inst = row._mcb_instance
    batch = row._mcb_group.batch
    kinds = batch.kinds
    found = kinds.get((type(inst), name))
    if found is None:
        found = kinds[type(inst), name] = gate.kind(type(inst), name)
    kind, attr = found
    if kind == gate.FIGURE:
        value = inst.__dict__.get(attr.attrname, _MISSING)
        if value is _MISSING:
            value = batch.compute(row, attr)
        return value
    # Fields, properties and other getters: the instance's own, run as host
    # code (nothing of the batch answers its own queries), its figures read
    # there computed in the batch (figure.__get__).
    return batch.host(getattr, inst, name)
