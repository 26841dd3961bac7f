"""The sums of payments (Sum(field) in the module's methods) in a batch: a
batch gives what each figure read alone gives, in type and repr, whatever the
module's global Sum is bound to, and when Sum's construction changes while
the batch runs. On SQLite and PostgreSQL."""

from decimal import Decimal as D

import pytest
from django.db.models import Max, Q, Sum
from django.db.models.aggregates import Aggregate

import models_control as mc
from inventarios import figures, sample
from inventarios.models import Compra, Venta
from models_control_django import figure, prefetch_figures
from test_prefetch import outcome

SALE = ("pagado", "pagado_mc", "resta", "resta_mc", "resta_f")
PURCHASE = ("pagado", "pagado_mc", "resta", "resta_f")


def with_filter(cls, q):
    """cls.__init__ wrapped: every construction also filters by q."""
    init = cls.__init__

    def wrapped(self, *args, **kwargs):
        init(self, *args, **{**kwargs, "filter": q})

    return wrapped


class LargeOnly(Sum):
    """A Sum of the payments over 1,000 only."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, filter=Q(monto__gt=1000), **kwargs)


class Switch:
    """A figure of the test's, read between the module's: its first read
    changes how Sum is made, mid-batch (alone, mid-loop), by change(mp)."""

    def __init__(self, monkeypatch, change):
        self.mp, self.change, self.done = monkeypatch, change, False

    def __call__(self, request):
        if not self.done:
            self.done = True
            self.change(self.mp)
        return 0

    def reset(self, then_change=True):
        self.mp.undo()
        self.done = not then_change


CHANGES = {
    "the global Sum is a subclass": (lambda mp: mp.setattr(mc, "Sum", LargeOnly), False),
    "the global Sum is Max": (lambda mp: mp.setattr(mc, "Sum", Max), False),
    "Sum.__init__ adds a filter mid-batch": (
        lambda mp: mp.setattr(Sum, "__init__", with_filter(Sum, Q(monto__gt=1000))), True),
    "Aggregate.__init__ adds a filter mid-batch": (
        lambda mp: mp.setattr(Aggregate, "__init__", with_filter(Aggregate, Q(monto__lt=1000))), True),
    "the global Sum becomes Max mid-batch": (lambda mp: mp.setattr(mc, "Sum", Max), True),
}


@pytest.mark.parametrize("model, names", [(Venta, SALE), (Compra, PURCHASE)], ids=["sales", "purchases"])
@pytest.mark.parametrize("change", CHANGES)
def test_a_batch_gives_what_each_figure_gives_alone_with_sum_changed(db, monkeypatch, model, names, change):
    sample.load()
    apply, mid_batch = CHANGES[change]
    if mid_batch:
        switch = Switch(monkeypatch, apply)
        changing = figure(switch)
        changing.__set_name__(model, "changing")
        # Set apart from the monkeypatch the switch undoes between the two runs.
        model.changing = changing
        names = names[:2] + ("changing",) + names[2:]
    else:
        apply(monkeypatch)
    try:
        def make():
            if mid_batch:
                switch.reset()
            return list(model.objects.order_by("id"))

        alone = [[outcome(o, n) for n in names] for o in make()]
        objs = make()
        prefetch_figures(objs, *names)
        assert all(n in vars(o) for o in objs for n in names)
        assert [[outcome(o, n) for n in names] for o in objs] == alone
        assert all(v[0] != "raises" for row in alone for v in row)
        # The change shows: some figure differs from the unchanged shop's (a
        # purchase has one payment, whose Max is its Sum).
        if mid_batch:
            switch.reset(then_change=False)
        else:
            monkeypatch.undo()
        plain = [[outcome(o, n) for n in names] for o in list(model.objects.order_by("id"))]
        assert (plain != alone) != (model is Compra and "Max" in change)
    finally:
        if mid_batch:
            del model.changing


@pytest.mark.parametrize("where", [Sum, Aggregate], ids=["Sum.__init__", "Aggregate.__init__"])
def test_a_construction_of_ones_own_runs_for_every_sum_a_method_makes(db, monkeypatch, where):
    # A wrapper around Django's own __init__ (functools.wraps keeps its name)
    # may do more than make the instance: the batch leaves every Sum to it.
    import functools

    sample.load()
    init, made = where.__init__, []

    @functools.wraps(init)
    def counting(self, *args, **kwargs):
        made.append(type(self))
        init(self, *args, **kwargs)

    monkeypatch.setattr(where, "__init__", counting)
    alone = [[outcome(o, n) for n in SALE] for o in Venta.objects.order_by("id")]
    sums_alone = made.count(Sum)
    made.clear()
    sales = list(Venta.objects.order_by("id"))
    prefetch_figures(sales, *SALE)
    assert [[outcome(o, n) for n in SALE] for o in sales] == alone
    assert sums_alone > len(sales) and made.count(Sum) == sums_alone


def test_django_s_own_sum_is_left_to_the_batch(db):
    from models_control_django.batch import gate

    assert gate.constructs_plainly(Sum) and not gate.constructs_plainly(LargeOnly)
