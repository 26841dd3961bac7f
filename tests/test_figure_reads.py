"""A figure read on an instance while a batch runs, by a getter of the host's
(a cached_property whose body reads the figure, as the example's Venta.deuda
reads resta): the batch computes it where the instance is one of its rows and
the method is one it answers, and otherwise the read is the read alone; in
every case the value, or the error, is what reading the figure alone gives."""

import contextvars
import copy
import functools
import threading

import greenlet
import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

from inventarios import sample
from inventarios.models import Venta
from models_control_django import figure, prefetch_figures
from test_prefetch import outcome

# What each call of a figure's method received as the instance: "Row" in the batch.
SEEN: list[tuple[str, int]] = []


class venta_property:
    """Renditions under the qualified names of the module's methods, so that
    the batch answers them as it answers those (their contracts)."""

    def _get_total(request):
        SEEN.append((type(request).__name__, request.id))
        return request.id * 10

    def _get_total_nota(request):
        SEEN.append((type(request).__name__, request.id))
        if request.id % 2:
            raise ZeroDivisionError(f"sale {request.id} divides by nothing")
        return -request.id


def plain(instance):
    """No contract: the batch does not answer it."""
    SEEN.append((type(instance).__name__, instance.id))
    return f"plain {instance.id}"


@pytest.fixture
def reading(db, monkeypatch):
    """Venta.measured, a figure, and Venta.via, a host getter that reads it;
    returns the figure (its method is set by each test)."""
    sample.load()
    SEEN.clear()
    measured = figure(venta_property._get_total)
    measured.__set_name__(Venta, "measured")
    monkeypatch.setattr(Venta, "measured", measured, raising=False)
    via = functools.cached_property(lambda self: self.measured)
    via.__set_name__(Venta, "via")
    monkeypatch.setattr(Venta, "via", via, raising=False)
    return measured


def sales():
    return list(Venta.objects.order_by("id"))


def received(kind):
    return [k for k, _ in SEEN] == [kind] * len(SEEN) and len(SEEN) > 0


@pytest.mark.parametrize("method,kind", [(venta_property._get_total, "Row"), (plain, "Venta")],
                         ids=["answered", "no contract"])
def test_a_figure_read_by_a_host_getter_gives_its_value_alone(reading, method, kind):
    reading.method = method
    alone = [outcome(v, "via") for v in sales()]
    SEEN.clear()
    batched = prefetch_figures(sales(), "via")
    # Computed once per instance, in the batch or as alone where it does not answer.
    assert received(kind) and sorted(i for _, i in SEEN) == sorted(v.id for v in batched)
    with CaptureQueriesContext(connection) as queries:
        assert [outcome(v, "via") for v in batched] == alone
    assert len(queries) == 0 and all("measured" in vars(v) for v in batched)


def test_an_instance_that_is_no_row_of_the_batch_is_read_alone(reading, monkeypatch):
    """A copy of a row's instance is another object: the batch does not hold it."""
    copies = {}

    def both(self):
        other = copies[self.id] = copy.copy(self)
        return (self.measured, other.measured)

    getter = functools.cached_property(both)
    getter.__set_name__(Venta, "both")
    monkeypatch.setattr(Venta, "both", getter, raising=False)
    batched = prefetch_figures(sales(), "both")
    assert sorted(SEEN) == sorted([("Row", v.id) for v in batched] + [("Venta", v.id) for v in batched])
    assert [v.both for v in batched] == [(v.id * 10, v.id * 10) for v in batched]
    assert all(vars(copies[v.id])["measured"] == v.id * 10 for v in batched)


def test_a_figure_given_another_method_between_batches_reads_that_method(reading):
    first = prefetch_figures(sales(), "via")
    assert [v.via for v in first] == [v.id * 10 for v in first] and received("Row")
    for method, values, kind in [
        (plain, lambda v: f"plain {v.id}", "Venta"),
        (venta_property._get_total_nota, lambda v: -v.id, "Row"),
        (venta_property._get_total, lambda v: v.id * 10, "Row"),
    ]:
        reading.method = method
        SEEN.clear()
        batched = prefetch_figures([v for v in sales() if v.id % 2 == 0], "via")
        assert [v.via for v in batched] == [values(v) for v in batched] and received(kind), method


def test_a_read_that_raises_raises_the_instances_own_error(reading, monkeypatch):
    reading.method = venta_property._get_total_nota
    alone = [outcome(v, "via") for v in sales()]
    assert {o[0] for o in alone} == {"raises", "int"}
    inside = {}

    def twice(self):
        # Read twice in the batch: the second read raises the same again.
        for n in (1, 2):
            try:
                self.measured
            except ZeroDivisionError as e:
                inside.setdefault(self.id, []).append(e)
        return self.measured

    getter = functools.cached_property(twice)
    getter.__set_name__(Venta, "via")
    monkeypatch.setattr(Venta, "via", getter, raising=False)
    batched = prefetch_figures(sales(), "via")
    in_batch = {k: [str(e) for e in v] for k, v in inside.items()}
    assert in_batch == {v.id: [f"sale {v.id} divides by nothing"] * 2 for v in batched if v.id % 2}
    assert [outcome(v, "via") for v in batched] == alone
    assert all(("measured" in vars(v)) == (v.id % 2 == 0) for v in batched)


def _in_thread(read):
    found = {}

    def run():
        found["value"] = read()

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(10)
    return found["value"]


def _in_greenlet(read):
    return greenlet.greenlet(read).switch()


@pytest.mark.parametrize("elsewhere", [_in_thread, _in_greenlet, lambda read: contextvars.Context().run(read)],
                         ids=["thread", "greenlet", "fresh context"])
def test_a_read_outside_the_batchs_context_sees_no_batch(reading, monkeypatch, elsewhere):
    """While the batch computes the first sale, the last one (a row of the
    batch, not computed yet) is read elsewhere: that read is the read alone."""
    batched = sales()
    last = batched[-1]
    outside = {}

    def first_reads_last(self):
        if self is batched[0]:
            outside["value"] = elsewhere(lambda: last.measured)
            outside["seen"] = list(SEEN)
        return self.measured

    getter = functools.cached_property(first_reads_last)
    getter.__set_name__(Venta, "via")
    monkeypatch.setattr(Venta, "via", getter, raising=False)
    prefetch_figures(batched, "via")
    assert outside == {"value": last.id * 10, "seen": [("Venta", last.id)]}
    # The batch found it computed: its method ran once, outside.
    assert [i for _, i in SEEN].count(last.id) == 1
    assert [v.via for v in batched] == [v.id * 10 for v in batched]


@pytest.mark.parametrize("held", [None, 0, "kept"], ids=repr)
def test_a_value_the_instance_holds_is_what_a_read_in_the_batch_gives(reading, monkeypatch, held):
    """Also through the descriptor itself, as a model's own __getattribute__ reads it."""
    batched = sales()
    for v in batched[::2]:
        vars(v)["measured"] = held
    getter = functools.cached_property(lambda self: (type(self).measured.__get__(self, type(self)), self.measured))
    getter.__set_name__(Venta, "via")
    monkeypatch.setattr(Venta, "via", getter, raising=False)
    prefetch_figures(batched, "via")
    assert sorted(SEEN) == [("Row", v.id) for v in batched[1::2]]
    assert [v.via for v in batched] == [(held, held) if i % 2 == 0 else (v.id * 10,) * 2
                                        for i, v in enumerate(batched)]


def test_a_read_in_a_context_kept_past_its_batch_is_the_read_alone(reading, monkeypatch):
    """The batch is closed, its rows gone: a context copied inside it still
    names it, and a read there computes the figure as alone."""
    kept = []

    def keep(self):
        kept.append(contextvars.copy_context())
        return self.measured

    getter = functools.cached_property(keep)
    getter.__set_name__(Venta, "via")
    monkeypatch.setattr(Venta, "via", getter, raising=False)
    prefetch_figures(sales()[:1], "via")
    later = sales()[-1]
    SEEN.clear()
    assert kept[0].run(lambda: later.measured) == later.id * 10 and SEEN == [("Venta", later.id)]
