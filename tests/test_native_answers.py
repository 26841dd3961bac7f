"""The batch's native answers: the row, the stand-ins and the tables in C, driven here by
a small Python driver over plain fake classes (no database). A hit must answer without
calling the driver; everything else goes to the driver, its loaders or the real objects."""

import gc
import json
import os
import subprocess
import sys
import textwrap
import weakref
from decimal import Decimal as D
from pathlib import Path

import pytest
from django.db.models import F, Max, Q, Sum
from django.db.models.aggregates import Aggregate

import models_control as mc

ROOT = Path(__file__).resolve().parent.parent
Batch = type(vars(mc.venta_func)["_mm"])._batch


# ---- fakes: real query sets and managers, a loader and a driver that count their calls


class RealQuery(list):
    """What a real query set gives, logging what was asked of it."""

    def __init__(self, rows, log, name="real"):
        super().__init__(rows)
        self.log = log
        self.name = name

    def count(self):
        self.log.append((self.name, "count"))
        return len(self)

    def aggregate(self, *args, **kwargs):
        self.log.append((self.name, "aggregate", tuple(kwargs)))
        return {k: "real" for k in kwargs}

    def __getitem__(self, k):
        self.log.append((self.name, "getitem", k))
        return list.__getitem__(self, k)

    def extra_method(self):
        return "extra"


class RealManager:
    def __init__(self, log):
        self.log = log

    def filter(self, *args, **kwargs):
        self.log.append(("manager", "filter", args, kwargs))
        return RealQuery([], self.log, "manager-filter")

    def all(self):
        self.log.append(("manager", "all"))
        return RealQuery([], self.log, "manager-all")

    def get(self, **kwargs):
        return ("got", kwargs)


class Loader:
    def __init__(self, log, rows=None, counts=None, aggregate=None, real_rows=()):
        self.log = log
        self._rows = rows
        self._counts = counts
        self._aggregate = aggregate
        self._real_rows = real_rows

    def rows(self, table):
        self.log.append(("rows",))
        return self._rows

    def count(self, table):
        self.log.append(("count",))
        return self._counts

    def aggregate(self, table, kwargs):
        self.log.append(("aggregate", tuple(kwargs)))
        return self._aggregate(kwargs) if callable(self._aggregate) else self._aggregate

    def item(self, table, k):
        self.log.append(("item", k))
        return ("item", k)

    def real(self, table, key):
        self.log.append(("real", key))
        return RealQuery(self._real_rows, self.log)


class Driver:
    """Hands back what tables() makes for a (model, field) pair, or a real query set."""

    def __init__(self, log):
        self.log = log
        self.answers = {}  # field -> callable(batch, model, kwargs) -> Table or anything
        self.raw_tables = {}  # statement -> dict or None

    def filter(self, batch, model, args, kwargs):
        self.log.append(("driver.filter", args, kwargs))
        (field,) = kwargs if not args and len(kwargs) == 1 else (None,)
        make = self.answers.get(field)
        return make(batch, model, kwargs) if make else RealQuery([], self.log, "driver-real")

    def all(self, batch, model):
        self.log.append(("driver.all",))
        make = self.answers.get("__all__")
        return make(batch, model, {}) if make else RealQuery([], self.log, "driver-real")

    def raw(self, batch, connection, statement, key):
        self.log.append(("driver.raw", key))
        return self.raw_tables.get(statement)


def driver_calls(log):
    return [e for e in log if e[0].startswith("driver.")]


@pytest.fixture
def log():
    return []


@pytest.fixture
def world(log):
    """A batch, a driver, a fake model class and its stand-in's manager."""

    class Line:
        objects = RealManager(log)
        DoesNotExist = LookupError

    driver = Driver(log)
    batch = Batch(driver, object())
    batch.aggregates = {Sum: len(vars(Sum("monto")))}
    yield batch, driver, Line, batch.model(Line).objects
    batch.close()


def keyed(log, keys, rows=None, order_known=True, **loader):
    """A driver answer: one keyed table over keys, made once and handed back each time."""
    made = []

    def make(batch, model, kwargs):
        if any(v is None or isinstance(v, bool) for v in kwargs.values()):
            return RealQuery([], log, "driver-real")
        if not made:
            made.append(batch.table(model, next(iter(kwargs)), set(keys), Loader(log, rows=rows, **loader),
                                    order_known))
        return made[0]

    return make


def once(log, rows=None, **loader):
    def make(batch, model, kwargs):
        return batch.table(model, next(iter(kwargs), None), None, Loader(log, rows=rows, **loader), True)

    return make


# ---- filter: hits, misses, keys


def test_hits_answer_without_the_driver(world, log):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1, 2, 3}, rows={1: ["a", "b"], 2: ["c"]})
    first = objects.filter(venta_id=1)
    assert len(driver_calls(log)) == 1
    for key, rows in ((1, ["a", "b"]), (2, ["c"]), (3, []), (1, ["a", "b"])):
        answer = objects.filter(venta_id=key)
        assert list(answer) == rows and len(answer) == len(rows) and bool(answer) == bool(rows)
    assert list(first) == ["a", "b"]
    assert len(driver_calls(log)) == 1
    assert log.count(("rows",)) == 1
    assert repr(first) == "<batched query of Line>"


def test_a_key_the_table_does_not_hold_asks_the_driver_each_time(world, log):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1}, counts={})
    objects.filter(venta_id=1)
    for _ in range(2):
        assert objects.filter(venta_id=9).count() == 0
    # The table is handed back for 9 as well, registered once: 1 still hits.
    objects.filter(venta_id=1)
    assert len(driver_calls(log)) == 3


@pytest.mark.parametrize("other", [True, 1.0, "1", D(1)], ids=repr)
def test_keys_of_another_type_never_hit(world, log, other):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1}, rows={1: ["one"]})
    assert list(objects.filter(venta_id=1)) == ["one"]
    before = len(driver_calls(log))
    objects.filter(venta_id=other)
    objects.filter(venta_id=other)
    assert len(driver_calls(log)) == before + 2


def test_a_broken_table_and_other_call_shapes_go_to_the_driver(world, log):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1})
    table = objects.filter(venta_id=1)  # registers the table
    shapes = [lambda: objects.filter(Q(venta_id=1)), lambda: objects.filter(venta_id=1, id=2),
              lambda: objects.filter(venta=1), lambda: objects.filter()]
    for call in shapes:
        call()
    assert len(driver_calls(log)) == 1 + len(shapes)
    assert table is not None
    made = driver.answers["venta_id"](batch, Line, {"venta_id": 1})
    made.broken = True
    objects.filter(venta_id=1)
    assert len(driver_calls(log)) == 2 + len(shapes)


def test_what_the_driver_hands_back_that_is_no_table_comes_back_as_it_is(world, log):
    batch, driver, Line, objects = world
    real = objects.filter(venta_id=5)
    assert isinstance(real, RealQuery) and real.name == "driver-real"
    assert isinstance(objects.all(), RealQuery)
    assert len(driver_calls(log)) == 2
    # Names the stand-ins do not answer are the real manager's and class's, read afresh.
    assert objects.get(pk=1) == ("got", {"pk": 1})
    model = batch.model(Line)
    assert model is batch.model(Line)
    assert model.DoesNotExist is LookupError
    Line.DoesNotExist = KeyError
    assert model.DoesNotExist is KeyError


def test_a_none_rows_entry_goes_to_the_real_query(world, log):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1, 2}, rows={1: None, 2: ["x"]}, real_rows=["r1", "r2"])
    answer = objects.filter(venta_id=1)
    assert list(answer) == ["r1", "r2"] and len(answer) == 2 and answer
    assert answer[1] == "r2" and answer.count() == 2
    assert ("real", 1) in log and log.count(("real", 1)) == 1  # made once per answer
    assert list(objects.filter(venta_id=2)) == ["x"]


@pytest.mark.parametrize("order_known, rows, k, answered", [
    (True, ["a", "b"], 1, "b"),
    (False, ["a", "b"], 0, "real"),
    (False, ["a"], 0, "a"),
    (True, ["a"], 3, IndexError),
    (False, [], 0, IndexError),
    (True, ["a", "b"], -1, "real"),
    # Slices: a list of the rows, as a loaded query set gives its cached ones.
    (True, ["a", "b"], slice(0, 1), ["a"]),
    (True, ["a", "b"], slice(1, None), ["b"]),
    (True, ["a", "b"], slice(None, 10), ["a", "b"]),
    (True, ["a", "b"], slice(5, 9), []),
    (False, ["a"], slice(0, 1), ["a"]),
    (False, ["a", "b"], slice(0, 1), "real"),
    (True, ["a", "b"], slice(-1, None), "real"),
    (True, ["a", "b"], slice(0, 2, 1), "real"),
    (True, ["a", "b"], slice(True, 2), "real"),
])
def test_indexing_rule(world, log, order_known, rows, k, answered):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1}, rows={1: rows}, order_known=order_known,
                                       real_rows=["real", "real2"])
    answer = objects.filter(venta_id=1)
    if answered is IndexError:
        with pytest.raises(IndexError, match="list index out of range"):
            answer[k]
        assert not any(e[:2] == ("real", "getitem") for e in log)
    elif answered == "real":
        answer[k]
        assert ("real", "getitem", k) in log
    else:
        got = answer[k]
        assert got == answered and type(got) is type(answered)
        assert not any(e[:2] == ("real", "getitem") for e in log)


def test_slices_of_rows_not_loaded_are_the_real_query_sets(world, log):
    batch, driver, Line, objects = world
    driver.answers["moneda_cambio"] = once(log)
    driver.answers["venta_id"] = keyed(log, {1}, rows={1: None}, real_rows=["r1", "r2"])
    objects.filter(moneda_cambio=True)[0:1]  # a once table's rows are not loaded by a slice
    assert ("rows",) not in log
    assert objects.filter(venta_id=1)[0:1] == ["r1"]
    assert ("real", "getitem", slice(0, 1)) in log


def test_an_answer_held_by_its_caller_keeps_its_key(world, log):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1, 2, 3}, rows={1: ["a", "b"], 2: ["c"], 3: None},
                                       real_rows=["r"])
    first = objects.filter(venta_id=1)
    count, aggregate = first.count, first.aggregate
    second = objects.filter(venta_id=2)
    assert second is not first and second.count is not count
    assert list(first) == ["a", "b"] and count() == 2 and list(second) == ["c"] and second.count() == 1
    # One dropped before the next is made: the next answers its own key, its real query set its own.
    assert objects.filter(venta_id=3).extra_method() == "extra"
    assert objects.filter(venta_id=2)[0] == "c" and len(objects.filter(venta_id=1)) == 2
    assert [e for e in log if e[0] == "real"] == [("real", 3)]
    assert objects.filter(venta_id=3).count() == 1 and log.count(("real", 3)) == 2


# ---- filter(*Q trees, field=value): keyed by the trees' structure


@pytest.fixture
def q_world(world, log):
    """The world with a driver that hands back one keyed table per distinct Q argument list
    (its rows name the arguments), and Q set as the batch's."""
    batch, driver, Line, objects = world
    batch.q_type = Q
    made = {}

    def filter(batch, model, args, kwargs):
        log.append(("driver.filter", args, kwargs))
        ((field, value),) = kwargs.items() if len(kwargs) == 1 else ((None, None),)
        if isinstance(value, bool) or value is None:
            return RealQuery([], log, "driver-real")
        key = (repr(args), field)
        if key not in made:
            made[key] = batch.table(model, field, {1, 2}, Loader(log, rows={1: [repr(args)], 2: []}), True)
        return made[key]

    driver.filter = filter
    return batch, driver, Line, objects


QUALIFYING = {
    "one": lambda: (Q(pagado=True),),
    "str and None, negated": lambda: (Q(estado="x") & ~Q(anulada=None),),
    "or of int and bool": lambda: (Q(a=1) | Q(b=True),),
    "two trees": lambda: (Q(a=1), ~Q(b="y")),
    "nested": lambda: (Q(Q(a=1) | Q(a=2), c=3),),
}


@pytest.mark.parametrize("args", QUALIFYING.values(), ids=QUALIFYING.keys())
def test_q_arguments_of_plain_values_hit_after_one_miss(q_world, log, args):
    batch, driver, Line, objects = q_world
    assert list(objects.filter(*args(), venta_id=1)) == [repr(args())]
    assert len(driver_calls(log)) == 1
    # Trees made afresh, of the same structure: answered in C, for every key of the table.
    assert objects.filter(*args(), venta_id=2).count() == 0
    assert list(objects.filter(*args(), venta_id=1)) == [repr(args())]
    assert len(driver_calls(log)) == 1
    # A key the table does not hold, or the same trees without Q as the batch's: the driver.
    objects.filter(*args(), venta_id=9)
    batch.q_type = type("Other", (), {})
    objects.filter(*args(), venta_id=1)
    assert len(driver_calls(log)) == 3


class SubQ(Q):
    pass


NOT_QUALIFYING = {
    "an F()": lambda: (Q(total=F("pagado")),),
    "a float": lambda: (Q(total=1.5),),
    "a Decimal": lambda: (Q(total=D("1.5")),),
    "a list": lambda: (Q(id__in=[1, 2]),),
    "a subclass of Q": lambda: (SubQ(a=1),),
    "a Q beside another object": lambda: (Q(a=1), "raw"),
    "a Decimal deep in the tree": lambda: (Q(a=1) | (Q(b=2) & Q(c=D(3))),),
}


@pytest.mark.parametrize("args", NOT_QUALIFYING.values(), ids=NOT_QUALIFYING.keys())
def test_other_q_arguments_are_answered_but_never_registered(q_world, log, args):
    batch, driver, Line, objects = q_world
    for n in range(1, 4):
        assert list(objects.filter(*args(), venta_id=1)) == [repr(args())]
        assert len(driver_calls(log)) == n


@pytest.mark.parametrize("a, b", [
    (lambda: Q(a=1), lambda: Q(a=2)),
    (lambda: Q(a=1), lambda: Q(a=True)),
    (lambda: Q(a=1), lambda: Q(a="1")),
    (lambda: Q(a=1), lambda: ~Q(a=1)),
    (lambda: Q(a=1), lambda: Q(b=1)),
    (lambda: Q(a=1) | Q(b=1), lambda: Q(a=1) & Q(b=1)),
    (lambda: Q(a=1) & Q(b=2), lambda: Q(b=2) & Q(a=1)),
    (lambda: Q(Q(a=1)), lambda: Q(a=1)),
], ids=["value", "int or bool", "int or str", "negated", "name", "connector", "order", "nesting"])
def test_q_structures_that_differ_have_tables_of_their_own(q_world, log, a, b):
    batch, driver, Line, objects = q_world
    assert repr(a()) != repr(b())
    assert list(objects.filter(a(), venta_id=1)) == [repr((a(),))]
    assert list(objects.filter(b(), venta_id=1)) == [repr((b(),))]
    assert len(driver_calls(log)) == 2
    # Each registered under its own structure (and the plain keyword under its field alone).
    assert list(objects.filter(b(), venta_id=1)) == [repr((b(),))]
    assert list(objects.filter(a(), venta_id=1)) == [repr((a(),))]
    assert len(driver_calls(log)) == 2
    objects.filter(venta_id=1)
    assert len(driver_calls(log)) == 3


def test_q_arguments_with_a_bool_key_or_other_keywords_go_to_the_driver(q_world, log):
    batch, driver, Line, objects = q_world
    objects.filter(Q(a=1), venta_id=1)
    for _ in range(2):
        objects.filter(Q(a=1), venta_id=True)
        objects.filter(Q(a=1), venta_id=1, id=2)
    assert len(driver_calls(log)) == 5
    with pytest.raises(TypeError, match="class"):
        batch.q_type = 1


def test_once_tables(world, log):
    batch, driver, Line, objects = world
    driver.answers["moneda_cambio"] = once(log, counts=4)
    answer = objects.filter(moneda_cambio=True)
    again = objects.filter(moneda_cambio=True)
    assert len(driver_calls(log)) == 1
    # Without their rows loaded, items and the count are asked of the loader once each.
    assert answer[0] == ("item", 0) and again[0] == ("item", 0) and answer[2] == ("item", 2)
    assert answer.count() == 4 and again.count() == 4
    assert [e for e in log if e[0] in ("item", "count")] == [("item", 0), ("item", 2), ("count",)]
    # Another value is another once table.
    objects.filter(moneda_cambio=None)
    objects.filter(moneda_cambio=False)
    assert len(driver_calls(log)) == 3


def test_all_table_and_count_from_loaded_rows(world, log):
    batch, driver, Line, objects = world
    driver.answers["__all__"] = once(log, rows=["p", "q"], counts=99)
    answer = objects.all()
    assert objects.all is objects.all  # one bound callable per manager
    assert list(answer) == ["p", "q"]
    assert answer.count() == 2  # len(rows) once they are loaded, not the loader's count
    assert list(objects.all()) == ["p", "q"]
    assert driver_calls(log) == [("driver.all",)]
    assert ("count",) not in log


def test_keyed_counts(world, log):
    batch, driver, Line, objects = world
    driver.answers["compra_id"] = keyed(log, {1, 2}, counts={1: 3})
    assert objects.filter(compra_id=1).count() == 3
    assert objects.filter(compra_id=2).count() == 0
    assert log.count(("count",)) == 1 and ("rows",) not in log


# ---- aggregate


def sums(table_kwargs):
    return ({1: {k: D("1.50") for k in table_kwargs}}, {k: None for k in table_kwargs})


def test_plain_aggregates_are_asked_once_per_shape(world, log):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1, 2}, aggregate=sums)
    first = objects.filter(venta_id=1).aggregate(suma_p=Sum("monto"))
    assert first == {"suma_p": D("1.50")}
    first["suma_p"] = "changed"  # a new dict each call
    for _ in range(3):
        assert objects.filter(venta_id=1).aggregate(suma_p=Sum("monto")) == {"suma_p": D("1.50")}
        assert objects.filter(venta_id=2).aggregate(suma_p=Sum("monto")) == {"suma_p": None}
    assert log.count(("aggregate", ("suma_p",))) == 1
    # Another shape (field, name) is asked once more.
    objects.filter(venta_id=1).aggregate(suma_p=Sum("otro"))
    objects.filter(venta_id=1).aggregate(x=Sum("monto"))
    objects.filter(venta_id=1).aggregate(x=Sum("monto"))
    assert len([e for e in log if e[0] == "aggregate"]) == 3
    assert len(driver_calls(log)) == 1


@pytest.mark.parametrize("make", [
    lambda: Sum("monto", filter=Q(pagado=True)),
    lambda: Sum("monto", distinct=True),
    lambda: Sum(F("monto")),
    lambda: Sum("monto", default=0),
    lambda: Sum("monto", something=1),
    lambda: "not an aggregate",
], ids=["filter", "distinct", "F", "default", "extra", "str"])
def test_other_aggregates_go_to_the_loader_every_time(world, log, make):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1}, aggregate=sums)
    for _ in range(3):
        assert objects.filter(venta_id=1).aggregate(suma_p=make()) == {"suma_p": D("1.50")}
    assert log.count(("aggregate", ("suma_p",))) == 3


def test_an_unanswered_aggregate_runs_the_real_one(world, log):
    batch, driver, Line, objects = world
    driver.answers["venta_id"] = keyed(log, {1}, aggregate=None)
    for _ in range(2):
        assert objects.filter(venta_id=1).aggregate(suma_p=Sum("monto")) == {"suma_p": "real"}
    # Not asked again for this shape; the real one runs each time.
    assert log.count(("aggregate", ("suma_p",))) == 1
    assert log.count(("real", "aggregate", ("suma_p",))) == 2
    # Positional arguments and other attributes are the real query set's.
    objects.filter(venta_id=1).aggregate(Sum("monto"))
    assert objects.filter(venta_id=1).extra_method() == "extra"


# ---- configuration


class Conf:
    def __init__(self, log):
        self.log = log
        self.plain = "value"
        self.Kind = int

    def decimales(self, *args, **kwargs):
        self.log.append(("conf", args, kwargs))
        return ("answer", args, tuple(kwargs.items()))

    def fails(self, arg):
        self.log.append(("fails", arg))
        raise ValueError(arg)


def test_conf_memo(world, log):
    batch, driver, Line, objects = world
    conf = Conf(log)
    stand_in = batch.conf(conf)
    assert batch.conf(conf) is stand_in
    f = stand_in.decimales
    assert stand_in.decimales is f  # kept: obj is not read again
    assert f("a") is f("a") and f("b") == ("answer", ("b",), ())
    assert f(1) == f(1) and f(True) == ("answer", (True,), ())  # 1 and True are two keys
    assert f() == f()
    assert [e[1] for e in log if e[0] == "conf"] == [("a",), ("b",), (1,), (True,), ()]
    log.clear()
    f(k=1), f(k=1), f([1]), f([1])  # keywords and unhashable arguments: called through
    assert len(log) == 4
    assert len(batch.calls) == 5
    for _ in range(2):
        with pytest.raises(ValueError):
            stand_in.fails("x")
    assert log.count(("fails", "x")) == 2
    assert stand_in.plain == "value" and stand_in.Kind is int


# ---- rows


class Sale:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Guarded(Sale):
    def __getattribute__(self, name):
        if name == "total_sd":
            return "from __getattribute__"
        return object.__getattribute__(self, name)


def counting(log, value=None, error=None):
    def method(request, *stand_ins):
        log.append(("method", request, stand_ins))
        if error is not None:
            raise error
        return value

    return method


def test_row_reads(world, log):
    batch, driver, Line, objects = world
    sale = Sale(id=4, total_sd=D("10"))
    group = batch.group(Sale, [sale], True)
    row = batch.row(sale, group)
    assert row.id == 4 and row.total_sd == D("10")
    assert batch.row_of(sale) is row and batch.instance_of(row) is sale and batch.group_of(row) is group
    assert batch.row_of(Sale()) is None
    assert repr(row).startswith("<batched <")
    model = batch.model(Line)
    fig = batch.figure("total", counting(log, D("3.00")), (model,), "info")
    assert (fig.attrname, fig.stand_ins, fig.info) == ("total", (model,), "info")
    group.figures = {"total": fig}
    assert row.total == D("3.00") and row.total == D("3.00")
    assert sale.__dict__["total"] == D("3.00")
    assert [e for e in log if e[0] == "method"] == [("method", row, (model,))]
    with pytest.raises(AttributeError):
        row.id = 5
    with pytest.raises(AttributeError):
        row.missing
    # A computed value already in the dict is the answer, without a call.
    batch.compute(batch.row(Sale(total=1), group), fig)
    assert len([e for e in log if e[0] == "method"]) == 1


def test_a_failure_is_recorded_and_raised_again(world, log):
    batch, driver, Line, objects = world
    sale = Sale(id=1)
    group = batch.group(Sale, [sale], True)
    fig = batch.figure("total", counting(log, error=ZeroDivisionError("boom")), (), None)
    group.figures = {"total": fig}
    row = batch.row(sale, group)
    for _ in range(2):
        with pytest.raises(ZeroDivisionError, match="boom"):
            row.total
    assert len([e for e in log if e[0] == "method"]) == 1
    assert "total" not in sale.__dict__ and batch.current() is None


def test_delegate_mode_reads_through_the_instance(world, log):
    batch, driver, Line, objects = world
    sale = Guarded(id=1, total_sd=D("5"))
    direct = batch.row(sale, batch.group(Guarded, [sale], True))
    assert direct.total_sd == D("5")
    delegated = batch.row(sale, batch.group(Guarded, [sale], False))
    assert delegated.total_sd == "from __getattribute__" and delegated.id == 1


def test_current_is_the_innermost_computation(world, log):
    batch, driver, Line, objects = world
    sale = Sale(id=1)
    group = batch.group(Sale, [sale], True)
    seen = []

    def inner(request):
        seen.append(batch.current())
        return 1

    def outer(request):
        seen.append(batch.current())
        return request.inner + 1

    group.figures = {"inner": batch.figure("inner", inner, (), None),
                     "outer": batch.figure("outer", outer, (), None)}
    row = batch.row(sale, group)
    assert row.outer == 2
    assert seen == [(row, group.figures["outer"]), (row, group.figures["inner"])]
    assert batch.current() is None


class Fatal(Exception):
    pass


@pytest.mark.parametrize("raised, propagates", [
    ("fatal", True), ("own", False), ("other", False)])
def test_run_error_policy(world, log, raised, propagates):
    batch, driver, Line, objects = world
    own_error = Fatal("the driver's own")
    errors = {"fatal": Fatal("a real failure"), "own": own_error, "other": KeyError("dropped")}
    sales = [Sale(id=1), Sale(id=2)]
    group = batch.group(Sale, sales, True)
    bad = batch.figure("bad", counting(log, error=errors[raised]), (), None)
    good = batch.figure("good", counting(log, "ok"), (), None)
    group.figures = {"bad": bad, "good": good}
    rows = batch.rows(sales, group)
    wanted = [bad, good, "id"]
    if propagates:
        with pytest.raises(Fatal, match="a real failure"):
            batch.run(rows, wanted, (Fatal,), {id(own_error): own_error})
        assert "good" not in sales[0].__dict__
    else:
        batch.run(rows, wanted, (Fatal,), {id(own_error): own_error})
        assert [s.__dict__.get("good") for s in sales] == ["ok", "ok"]
        assert all("bad" not in s.__dict__ for s in sales)


# ---- raw SQL through the module's own methods


class FakeConnection:
    def __init__(self, log, row):
        self.log = log
        self.row = row

    def cursor(self):
        return FakeCursor(self)


class FakeCursor:
    def __init__(self, connection):
        self.connection = connection

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def execute(self, sql, params):
        self.connection.log.append(("execute", sql, tuple(params)))

    def fetchone(self):
        return self.connection.row


def test_raw_statement_answered_by_the_batch(log):
    driver = Driver(log)
    batch = Batch(driver, mc.connection)
    try:
        sale = Sale(id=7)
        row = batch.row(sale, batch.group(Sale, [sale], True))
        answered = {}

        def raw(b, connection, statement, key):
            log.append(("driver.raw", key))
            answered.setdefault("statement", statement)
            return {7: (D("12.346"),), 8: (None,)}

        driver.raw = raw
        assert mc.venta_property._get_total(row) == D("12.35")
        assert mc.venta_property._get_total(row) == D("12.35")
        assert driver_calls(log) == [("driver.raw", 7)]
        # The same statement through the batch's own entry point.
        assert batch.raw(mc.connection, answered["statement"], [7]) == (D("12.346"),)
        assert batch.raw(mc.connection, answered["statement"], [True]) is None
        sale8 = Sale(id=8)
        assert mc.venta_property._get_total(batch.row(sale8, batch.group(Sale, [sale8], True))) == 0
        assert not any(e[0] == "execute" for e in log)
    finally:
        batch.close()


@pytest.mark.parametrize("case", ["other connection", "not answered", "plain request", "str key"])
def test_raw_statement_runs_for_real(log, monkeypatch, case):
    driver = Driver(log)
    fake = FakeConnection(log, (D("2.004"),))
    batch = Batch(driver, fake if case != "other connection" else object())
    try:
        monkeypatch.setattr(mc, "connection", fake)
        sale = Sale(id="7" if case == "str key" else 7)
        request = sale if case == "plain request" else batch.row(sale, batch.group(Sale, [sale], True))
        driver.raw = lambda b, c, s, k: log.append(("driver.raw", k))  # gives None: not answered
        assert mc.venta_property._get_total(request) == D("2.00")
        assert [e[0] for e in log if e[0] == "execute"] == ["execute"]
        assert driver_calls(log) == ([("driver.raw", 7)] if case == "not answered" else [])
    finally:
        batch.close()


def test_a_module_method_on_the_stand_ins(world, log):
    """_get_pagado: filter(compra_id=request.id).aggregate(suma_p=Sum(field)) on the stand-ins."""
    batch, driver, Line, objects = world
    driver.answers["compra_id"] = keyed(log, {1, 2}, aggregate=lambda kw: ({1: {"suma_p": D("4.005")}},
                                                                            {"suma_p": None}))
    model = batch.model(Line)
    purchases = [Sale(id=1), Sale(id=2)]
    group = batch.group(Sale, purchases, True)
    group.figures = {"pagado": batch.figure("pagado", mc.compra_property._get_pagado, (model,), None)}
    rows = batch.rows(purchases, group)
    assert [r.pagado for r in rows] == [D("4.00"), 0]
    assert len(driver_calls(log)) == 1 and log.count(("aggregate", ("suma_p",))) == 1


# ---- Sum(field) in the module's methods: whatever the table lookup does not answer gets
# the real Sum, as the method would have made it


class LoggedSum(Sum):
    """Django's Sum, noting each construction."""

    made = []

    def __init__(self, *args, **kwargs):
        LoggedSum.made.append(args)
        super().__init__(*args, **kwargs)


def described(value):
    return (type(value).__name__, vars(value).get("_constructor_args"), getattr(value, "filter", None),
            getattr(value, "default", None))


def telling_sums(seen):
    """A loader's aggregate: 1.00 for Django's Sum("field") as made, 2.00 for anything else."""
    def aggregate(kwargs):
        seen.append({k: described(v) for k, v in kwargs.items()})
        plain = {k: D("1.00") if type(v) is Sum and v.filter is None and v.default is None else D("2.00")
                 for k, v in kwargs.items()}
        return ({1: plain, 3: plain}, {k: None for k in kwargs})

    return aggregate


def per_key(log, aggregate, real=None):
    """A driver answer: a keyed table of its own for each key asked."""
    def make(batch, model, kwargs):
        ((field, key),) = kwargs.items()
        loader = Loader(log, aggregate=aggregate)
        if real is not None:
            loader.real = lambda table, key: real
        return batch.table(model, field, {key}, loader, True)

    return make


@pytest.fixture
def paid(world, log):
    """_get_pagado(row, model) on the world's stand-in, its payments summed by telling_sums."""
    batch, driver, Line, objects = world
    seen = []
    driver.answers["compra_id"] = keyed(log, {1, 2, 3}, aggregate=telling_sums(seen))
    model = batch.model(Line)

    def pagado(key):
        purchase = Sale(id=key)
        return mc.compra_property._get_pagado(batch.row(purchase, batch.group(Sale, [purchase], True)), model)

    return pagado, seen


def _wrapped_init(cls, **added):
    init = cls.__init__

    def wrapped(self, *args, **kwargs):
        init(self, *args, **{**kwargs, **added})

    return wrapped


class SubSum(Sum):
    pass


SUM_CHANGES = {
    "Sum.__init__ adds a filter": lambda mp, batch: mp.setattr(Sum, "__init__", _wrapped_init(Sum, filter=Q(x=1))),
    "Sum.__init__ adds a default": lambda mp, batch: mp.setattr(Sum, "__init__", _wrapped_init(Sum, default=D(0))),
    "a base class's __init__ adds a default": lambda mp, batch: mp.setattr(
        Aggregate, "__init__", _wrapped_init(Aggregate, default=D(0))),
    "the global Sum is a subclass": lambda mp, batch: mp.setattr(mc, "Sum", SubSum),
    "the global Sum is another aggregate of the batch's": lambda mp, batch: (
        batch.aggregates.__setitem__(Max, len(vars(Max("monto")))), mp.setattr(mc, "Sum", Max)),
}


@pytest.mark.parametrize("change", SUM_CHANGES)
def test_a_sum_changed_during_the_batch_is_made_afresh(world, paid, monkeypatch, change):
    batch = world[0]
    pagado, seen = paid
    for key in (1, 1, 2, 1):
        assert pagado(key) == (D("1.00") if key == 1 else 0)
    assert seen == [{"suma_p": ("Sum", (("monto",), {}), None, None)}]
    SUM_CHANGES[change](monkeypatch, batch)
    for _ in range(2):
        assert pagado(1) == D("2.00") and pagado(2) == 0
    # Asked again with what the changed class makes (at every call when it is not plain).
    changed = seen[1:]
    assert changed and all(s == changed[0] != seen[0] for s in changed)
    if "Sum.__init__" in change or "base class" in change:
        assert changed[0]["suma_p"][0] == "Sum"
    monkeypatch.undo()
    asked = len(seen)
    assert pagado(1) == D("1.00") and pagado(3) == D("1.00")
    assert len(seen) == asked


def test_a_loader_asked_gets_the_real_sums_made_in_the_methods_order(world, log, monkeypatch):
    batch, driver, Line, objects = world
    batch.aggregates[LoggedSum] = len(vars(LoggedSum("monto")))
    monkeypatch.setattr(mc, "Sum", LoggedSum)
    seen = []
    driver.answers["compra_id"] = keyed(log, {1}, aggregate=telling_sums(seen))
    driver.answers["venta_id"] = per_key(log, telling_sums(seen))
    model = batch.model(Line)

    def row(key):
        return batch.row(Sale(id=key), batch.group(Sale, [], True))

    mc.compra_property._get_pagado_mc(row(1), model)
    both = ["monto_moneda_cambio", "pagovariante_mc"]
    for key in (1, 3):
        # One of the two sums seen before, the other not; then a table of its own for 3.
        LoggedSum.made.clear()
        assert mc.venta_property._get_pagado_mc(row(key), model) == D("0.00")
        assert LoggedSum.made == [(name,) for name in both]
        assert seen[-1] == {k: ("LoggedSum", ((name,), {}), None, None)
                            for k, name in zip(("suma_p", "suma_variante"), both)}
    assert len(seen) == 3


@pytest.mark.parametrize("failing", [False, True], ids=["unanswered", "loader fails"])
def test_the_real_aggregate_gets_real_sums(world, log, failing):
    batch, driver, Line, objects = world
    received = []

    class Real:
        def aggregate(self, **kwargs):
            received.append({k: described(v) for k, v in kwargs.items()})
            return {"suma_p": D("5.00")}

    def aggregate(kwargs):
        received.append({k: described(v) for k, v in kwargs.items()})
        if failing:
            raise LookupError("no sums")

    driver.answers["compra_id"] = per_key(log, telling_sums([]))
    driver.answers["venta_id"] = per_key(log, aggregate, Real())
    model = batch.model(Line)

    def row(key):
        return batch.row(Sale(id=key), batch.group(Sale, [], True))

    assert mc.compra_property._get_pagado(row(1), model) == D("1.00")
    assert mc.compra_property._get_pagado(row(3), model) == D("1.00")
    plain = {"suma_p": ("Sum", (("monto",), {}), None, None)}
    for key in (1, 2):
        received.clear()
        if failing:
            with pytest.raises(LookupError, match="no sums"):
                mc.venta_property._get_pagado(row(key), model)
            assert received == [plain]
        else:
            assert mc.venta_property._get_pagado(row(key), model) == D("5.00")
            # The loader, then the real query set, each with a real Sum.
            assert received == [plain, plain]


def test_an_error_after_the_lookup_still_finds_the_sum_made(world, log, monkeypatch):
    batch, driver, Line, objects = world
    batch.aggregates[LoggedSum] = len(vars(LoggedSum("monto")))
    monkeypatch.setattr(mc, "Sum", LoggedSum)
    driver.answers["compra_id"] = keyed(log, {1}, aggregate=lambda kwargs: ({1: "not a dict"}, {}))
    model = batch.model(Line)
    purchase = Sale(id=1)
    for _ in range(3):
        LoggedSum.made.clear()
        with pytest.raises(TypeError, match="must give dicts"):
            mc.compra_property._get_pagado(batch.row(purchase, batch.group(Sale, [], True)), model)
        assert LoggedSum.made == [("monto",)]


# ---- lifetime


class PageLine:
    objects = None


def test_close_leaves_nothing_for_the_collector(log):
    gc.collect()
    gc.disable()
    try:
        driver = Driver(log)
        batch = Batch(driver, object())
        driver.batch = batch  # a cycle that close() must break
        batch.aggregates = {Sum: len(vars(Sum("monto")))}

        Line = PageLine  # a class of its own would be a cycle of its own
        Line.objects = RealManager(log)
        driver.answers["venta_id"] = keyed(log, {1}, rows={1: ["a"]}, aggregate=sums)
        sales = [Sale(id=1), Sale(id=2)]
        group = batch.group(Sale, sales, True)
        model = batch.model(Line)
        conf = batch.conf(Conf(log))
        conf.decimales("x")

        def figure(request, Line, Conf):
            Line.objects.filter(venta_id=request.id).aggregate(suma_p=Sum("monto"))
            list(Line.objects.filter(venta_id=request.id))
            Conf.decimales("x")
            if request.id == 2:
                raise ValueError("kept as a failure")
            return 1

        group.figures = {"f": batch.figure("f", figure, (model, conf), group)}
        group.info = (group, batch)
        rows = batch.rows(sales, group)
        batch.run(rows, [group.figures["f"]], (), {})
        refs = [weakref.ref(o) for o in (batch, driver)]
        batch.close()
        for sale in sales:
            sale.__dict__.clear()
        del batch, driver, group, model, conf, rows, sales, Line, figure
        log.clear()
        assert [r() for r in refs] == [None, None]
        assert gc.collect() == 0
    finally:
        PageLine.objects = None
        gc.enable()


def test_many_batches_leave_reference_counts_flat(log):
    def page():
        driver = Driver(log)
        batch = Batch(driver, mc.connection)
        driver.batch = batch
        driver.raw = lambda b, c, s, k: {k: (D("1.005"),)}
        sales = [Sale(id=i) for i in range(20)]
        group = batch.group(Sale, sales, True)
        group.figures = {"total": batch.figure("total", mc.venta_property._get_total, (), None)}
        batch.run(batch.rows(sales, group), [group.figures["total"]], (Exception,), {})
        batch.close()
        log.clear()

    for _ in range(20):
        page()
    gc.collect()
    before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    blocks = sys.getallocatedblocks()
    for _ in range(200):
        page()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 200
    if before is not None:
        assert sys.gettotalrefcount() - before < 200


def test_the_types_are_the_modules_own():
    assert "_batch" not in vars(mc)
    for cls in ("venta_func", "venta_property", "compra_property", "cliente_property"):
        assert not any("atch" in n for n in vars(getattr(mc, cls)))
    with pytest.raises(TypeError):
        Batch(object())
    row_type = type(Batch(None, None).row(Sale(id=1), Batch(None, None).group(Sale, [], True)))
    with pytest.raises(TypeError):
        row_type()


# ---- sub-interpreters and greenlets, each in a child process

CHILD = r'''
import json, os, sys
sys.path.insert(0, os.path.join(ROOT, "example"))
os.environ["DJANGO_SETTINGS_MODULE"] = "demo_site.settings"
import django
django.setup()
import models_control as mc
from decimal import Decimal as D

class Sale:
    def __init__(self, **f):
        self.__dict__.update(f)

class Driver:
    def raw(self, batch, connection, statement, key):
        return {key: (D("1.005") * key,)}

def page(tag):
    Batch = type(vars(mc.venta_func)["_mm"])._batch
    batch = Batch(Driver(), mc.connection)
    sales = [Sale(id=i) for i in range(1, 4)]
    group = batch.group(Sale, sales, True)
    group.figures = {"total": batch.figure("total", mc.venta_property._get_total, (), None)}
    rows = batch.rows(sales, group)
    batch.run(rows, [group.figures["total"]], (Exception,), {})
    batch.close()
    with open(os.path.join(OUT, tag + ".json"), "w") as f:
        json.dump({"totals": [str(s.total) for s in sales], "type": id(Batch)}, f)
'''


def run_child(tmp_path, body):
    script = "ROOT, OUT, CHILD = %r, %r, %r\n" % (str(ROOT), str(tmp_path), CHILD) + CHILD + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                            env={k: v for k, v in os.environ.items() if k != "DJANGO_SETTINGS_MODULE"})
    assert result.returncode == 0, result.stderr[-4000:]
    return {p.stem: json.loads(p.read_text()) for p in tmp_path.glob("*.json")}


def test_in_a_sub_interpreter(tmp_path):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("no run_in_subinterp")
    found = run_child(tmp_path, '''
        page("main")
        import _testcapi
        code = "ROOT, OUT = %r, %r\\n" % (ROOT, OUT) + CHILD + "\\npage('sub')\\n"
        assert _testcapi.run_in_subinterp(code) == 0
        page("main-again")
    ''')
    assert found["main"]["totals"] == found["sub"]["totals"] == ["1.00", "2.01", "3.02"]
    assert found["main"]["type"] == found["main-again"]["type"] != found["sub"]["type"]


def test_batches_in_interleaved_greenlets(tmp_path):
    pytest.importorskip("greenlet")
    found = run_child(tmp_path, '''
        import greenlet
        Batch = type(vars(mc.venta_func)["_mm"])._batch
        results = {}

        class Yielding:
            def __init__(self, name):
                self.name = name
            def raw(self, batch, connection, statement, key):
                other.switch()  # the other greenlet computes meanwhile, with its own batch
                return {key: (D(key) + (100 if self.name == "b" else 0),)}

        def work(name):
            batch = Batch(Yielding(name), mc.connection)
            sales = [Sale(id=i) for i in (1, 2)]
            group = batch.group(Sale, sales, True)
            group.figures = {"total": batch.figure("total", mc.venta_property._get_total, (), None)}
            for r in batch.rows(sales, group):
                r.total
            results[name] = [str(s.total) for s in sales]
            batch.close()
            other.switch()

        main = greenlet.getcurrent()
        a = greenlet.greenlet(lambda: work("a"))
        b = greenlet.greenlet(lambda: work("b"))
        other = b
        def run_b():
            global other
            other = a
            work("b")
        b = greenlet.greenlet(run_b)
        other = b
        a.switch()
        while not (a.dead and b.dead):
            (a if not a.dead else b).switch()
        with open(os.path.join(OUT, "greenlets.json"), "w") as f:
            json.dump(results, f)
    ''')
    assert found["greenlets"] == {"a": ["1.00", "2.00"], "b": ["101.00", "102.00"]}


@pytest.mark.parametrize("order", ["plain first", "row first"])
def test_the_module_caches_take_the_generic_path_for_rows(world, log, order):
    """The same names read on a plain instance and on a row, alternately: the row's type
    reads through its own tp_getattro, never through what the caches learned of the
    instance's type (a dict offset read on a row would be a wrong figure or a crash)."""
    batch, driver, Line, objects = world
    plain = Sale(id=1, total_sd=D("10.00"), desc=D("1.00"))
    hidden = Guarded(id=2, total_sd=D("99.00"), desc=D("2.00"))
    delegated = batch.row(hidden, batch.group(Guarded, [hidden], False))
    shown = Sale(id=3, desc=D("3.00"))
    group = batch.group(Sale, [shown], True)
    group.figures = {"total_sd": batch.figure("total_sd", lambda request: D("30.00"), (), None)}
    computed = batch.row(shown, group)
    # Decimal("from __getattribute__") fails: the row read through the instance's own.
    calls = [(plain, D("9.00")), (delegated, ArithmeticError), (computed, D("27.00"))]
    if order == "row first":
        calls.reverse()
    for _ in range(3):
        for request, expected in calls:
            if expected is ArithmeticError:
                with pytest.raises(ArithmeticError):
                    mc.venta_property._get_total_desc(request)
            else:
                assert mc.venta_property._get_total_desc(request) == expected
    assert shown.__dict__["total_sd"] == D("30.00")


# --- instances built from rows -------------------------------------------------------


def python_build(model, names, db, values):
    """The steps Batch.build takes, in Python."""
    from django.db.models.base import ModelState

    found = []
    for row in values:
        obj = object.__new__(model)
        state = obj._state = ModelState()
        state.adding, state.db = False, db
        obj.__dict__.update(zip(names, row))
        found.append(obj)
    return found


@pytest.mark.parametrize("names,rows", [
    (["id", "numero", "tasa"], [(1, "V-1", D("36.50")), (2, "V-2", None)]),
    (["id", "numero"], [(1,), (2, "V-2", "left out")]),  # zip's shorter length either way
    (["id"], iter([[7], [8]])),  # any iterable of sequences
    ([], [()]),
], ids=["rows", "short and long rows", "an iterator of lists", "no fields"])
def test_built_instances_are_those_the_python_steps_make(names, rows):
    from django.db.models.base import ModelState
    from inventarios.models import Venta

    rows = list(rows)
    made = Batch.build(Venta, names, "other", iter(rows), ModelState)
    want = python_build(Venta, names, "other", rows)
    assert [type(o) for o in made] == [Venta] * len(rows)
    for got, expected in zip(made, want):
        assert list(vars(got)) == list(vars(expected))  # the same keys in the same order
        assert {k: v for k, v in vars(got).items() if k != "_state"} == {
            k: v for k, v in vars(expected).items() if k != "_state"}
        assert (got._state.adding, got._state.db, type(got._state)) == (False, "other", ModelState)


def test_building_refuses_what_object_new_refuses():
    from django.db.models.base import ModelState

    class Plain:
        pass

    with pytest.raises(TypeError, match="row must be a sequence"):
        Batch.build(Plain, ["a"], "default", [5], ModelState)
    with pytest.raises(TypeError):
        Batch.build(int, ["a"], "default", [(1,)], ModelState)  # object.__new__(int) is not safe
    with pytest.raises(TypeError, match="exactly 5"):
        Batch.build(object, [], "default", [])


def django_converted(rows, converters, width, connection):
    """What Django's compiler gives: apply_converters over the rows, cut to width."""
    from django.db import connection as default
    from django.db.models.sql.compiler import SQLCompiler

    compiler = SQLCompiler(None, default, None)
    compiler.connection = connection
    shaped = {pos: (convs, expr) for pos, convs, expr in converters}
    return [tuple(row[:width]) for row in compiler.apply_converters(rows, shaped)]


@pytest.mark.parametrize("rows,converters,width", [
    ([(1, "a", 2), (3, None, 4)], [(0, ("double", "plus one"), "e0"), (2, ("double",), "e2")], 3),
    ([(1, "a", 2, "extra"), (5, "b", 6, "extra")], [(2, ("plus one",), "e2")], 3),  # columns past width dropped
    ([[7, 8], [9, 10]], [(1, ("double",), "e1")], 2),  # list rows, as some cursors give
    ([(1, 2)], [], 1),
], ids=["chains at two places", "wider rows", "list rows", "no converter, cut to width"])
def test_rows_convert_as_djangos_compiler_converts_them(rows, converters, width):
    seen = []

    def named(name, f):
        def convert(value, expression, connection):
            seen.append((name, value, expression, connection))
            return None if value is None else f(value)
        return convert

    functions = {"double": named("double", lambda v: v * 2), "plus one": named("plus one", lambda v: v + 1)}
    shaped = [(pos, tuple(functions[f] for f in fs), expr) for pos, fs, expr in converters]
    got = Batch.convert_rows(rows, shaped, width, "conn")
    calls, seen[:] = list(seen), []
    assert got == django_converted(rows, shaped, width, "conn")
    assert all(type(row) is tuple for row in got)
    assert calls == seen  # the same calls in the same order: row by row, place by place


def test_converting_stops_at_the_first_failure_and_refuses_bad_shapes():
    seen = []

    def converter(value, expression, connection):
        seen.append(value)
        if value == "bad":
            raise ValueError("no such value")
        return value

    with pytest.raises(ValueError, match="no such value"):
        Batch.convert_rows([(1,), ("bad",), (3,)], [(0, (converter,), None)], 1, None)
    assert seen == [1, "bad"]
    with pytest.raises(ValueError, match="shorter than the width"):
        Batch.convert_rows([(1,)], [], 2, None)
    with pytest.raises(IndexError, match="past the width"):
        Batch.convert_rows([(1, 2)], [(2, (converter,), None)], 2, None)
    with pytest.raises(TypeError, match="position, functions, expression"):
        Batch.convert_rows([(1,)], [(0, converter)], 1, None)
    with pytest.raises(TypeError, match="exactly 4"):
        Batch.convert_rows([(1,)], [], 1)


def test_grouping_keeps_each_keys_rows_in_order_and_reports_strays():
    keys = [1, 2, 1, "x"]
    found, stray = Batch.group_by(keys, ["a", "b", "c", "d"], {1, 2})
    assert found == {1: ["a", "c"], 2: ["b"], "x": ["d"]} and stray is True
    assert Batch.group_by(iter(keys[:3]), iter("abc"), {1, 2}) == ({1: ["a", "c"], 2: ["b"]}, False)
    assert Batch.group_by(keys, ["a"], {1}) == ({1: ["a"]}, False)  # zip's shorter length
    assert Batch.group_by(keys, "abcd", {1, 2, "x"}, True) == ({1: ("a", "c"), 2: ("b",), "x": ("d",)}, False)
    with pytest.raises(TypeError, match="unhashable"):
        Batch.group_by([[1]], "a", {1})
