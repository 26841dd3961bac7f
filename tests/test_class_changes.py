"""What the companion keeps of a class from one batch to the next (its
declared figures, the names a list takes) follows the class: a figure added,
removed or replaced on a model or on one of its bases, or a figure's method
reassigned, between two batches gives what a fresh look at the class gives."""

import pytest
from django.db import models
from django.test.utils import isolate_apps

import models_control as mc
from inventarios import sample
from inventarios.models import Venta
from models_control import venta_property
from models_control_django import declared_figures, figure, prefetch_figures
from models_control_django.admin import FiguresAdminMixin
from models_control_django.lists import figure_names

type_tag = type(vars(mc.venta_func)["_mm"])._type_tag


@pytest.mark.parametrize("where", ["class", "base"])
def test_a_class_tag_changes_with_the_class_or_a_base_and_only_then(where):
    class Base:
        pass

    class Child(Base):
        pass

    tag = type_tag(Child)
    assert tag != 0 and type_tag(Child) == tag
    Child()  # using the class changes nothing
    setattr(Child if where == "class" else Base, "added", 1)
    assert type_tag(Child) not in (0, tag)
    with pytest.raises(TypeError, match="takes a class"):
        type_tag(Child())


def _declaring():
    """An abstract base with a figure and a model inheriting it, each read once."""
    class Base(models.Model):
        inherited = figure(venta_property._get_exento)

        class Meta:
            abstract = True
            app_label = "shop_checks"

    class Sale(Base):
        own = figure(venta_property._get_iva)

        class Meta:
            app_label = "shop_checks"

    assert set(declared_figures(Sale)) == {"inherited", "own"}
    assert {"inherited", "own"} <= set(figure_names(Sale))
    return Base, Sale


def _add(cls, name, method=venta_property._get_total, setattr=setattr):
    made = figure(method)
    setattr(cls, name, made)
    made.__set_name__(cls, name)
    return made


@pytest.mark.parametrize("change,expected,listed", [
    (lambda base, sale: _add(sale, "added"), {"inherited", "own", "added"}, {"inherited", "own", "added"}),
    (lambda base, sale: _add(base, "added"), {"inherited", "own", "added"}, {"inherited", "own", "added"}),
    (lambda base, sale: delattr(sale, "own"), {"inherited"}, {"inherited"}),
    (lambda base, sale: delattr(base, "inherited"), {"own"}, {"own"}),
    # A plain property is a name a list takes, not a figure.
    (lambda base, sale: setattr(sale, "inherited", property(lambda self: 0)), {"own"}, {"inherited", "own"}),
    (lambda base, sale: setattr(base, "own", 0), {"inherited", "own"}, {"inherited", "own"}),  # the nearer class wins
], ids=["added", "added to the base", "removed", "removed from the base", "overridden by a property",
        "shadowed in the base"])
def test_declared_figures_and_list_names_follow_a_change_to_the_class_or_its_base(change, expected, listed):
    with isolate_apps("shop_checks"):
        base, sale = _declaring()
        before = declared_figures(sale)
        FiguresAdminMixin.list_figure_columns(None, sale)
        change(base, sale)
        found = declared_figures(sale)
        assert set(found) == expected
        assert all(found[n] is before[n] for n in expected & set(before))
        if "added" in expected:
            assert found["added"].method is venta_property._get_total
        assert set(figure_names(sale)) & {"inherited", "own", "added"} == listed
        # The admin's figure columns: figures and cached getters that are no fields.
        assert FiguresAdminMixin.list_figure_columns(None, sale) & {"inherited", "own", "added"} == expected


def test_a_figure_replaced_by_another_gives_the_new_one():
    with isolate_apps("shop_checks"):
        _, sale = _declaring()
        replaced = _add(sale, "own", venta_property._get_total)
        assert declared_figures(sale)["own"] is replaced


def _alone(name):
    return {v.pk: repr(getattr(v, name)) for v in Venta.objects.order_by("id")}


def _batched(*names):
    sales = list(Venta.objects.order_by("id"))
    prefetch_figures(sales, *names)
    return sales


@pytest.mark.parametrize("names", [(), ("exento",)], ids=["every figure", "named"])
def test_a_method_reassigned_between_two_batches_is_the_one_the_next_batch_computes(db, monkeypatch, names):
    sample.load()
    _batched(*names)
    monkeypatch.setattr(Venta.exento, "method", venta_property._get_iva)
    expected = _alone("exento")
    sales = _batched(*names)
    assert {v.pk: repr(vars(v)["exento"]) for v in sales} == expected == _alone("monto_iva")


@pytest.mark.parametrize("change,name,computed", [
    (lambda mp: _add(Venta, "extra", setattr=lambda c, n, v: mp.setattr(c, n, v, raising=False)), "extra", True),
    (lambda mp: mp.delattr(Venta, "exento"), "exento", False),
    (lambda mp: mp.setattr(Venta, "exento", property(lambda self: 0)), "exento", False),
], ids=["figure added", "figure removed", "figure replaced by a property"])
def test_a_model_changed_between_two_batches_is_batched_as_it_is_now(db, monkeypatch, change, name, computed):
    sample.load()
    _batched()
    assert "exento" in declared_figures(Venta) and "extra" not in declared_figures(Venta)
    change(monkeypatch)
    assert (name in declared_figures(Venta)) is computed
    sales = _batched()
    assert all((name in vars(v)) is computed for v in sales)
    if computed:
        assert {v.pk: repr(vars(v)[name]) for v in sales} == _alone(name) == _alone("total_sd")
    elif not hasattr(Venta, name):
        with pytest.raises(ValueError, match="no figure"):
            prefetch_figures(sales, name)
    else:
        assert name not in vars(_batched(name)[0])
