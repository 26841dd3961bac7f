"""decimal.Decimal is looked up afresh at each use: a change of the decimal module itself,
of what the module-level name `decimal` names, or of the built-ins is seen on the very
next call, exactly as the two lookups in Python would see it."""

import builtins
import decimal
import types
from decimal import Decimal as D

import pytest

import models_control as mc
from hosts import module_global, without_global

vp = mc.venta_property
REAL = decimal.Decimal


def total_desc():
    """_get_total_desc of total_sd 3 and desc 1, or the exception it raised as (type, text)."""
    try:
        return vp._get_total_desc(types.SimpleNamespace(id=1, total_sd=3, desc=1))
    except Exception as e:  # noqa: BLE001 - the error is the observed value
        return type(e), str(e)


class Tenfold(D):
    def __new__(cls, value):
        return D.__new__(cls, D(value) * 10)


def set_decimal(value):
    return lambda mp: mp.setattr(decimal, "Decimal", value)


def drop_decimal(mp):
    mp.delattr(decimal, "Decimal")


def drop_then_getattr(mp):
    mp.delattr(decimal, "Decimal")
    mp.setattr(decimal, "__getattr__", lambda name: Tenfold, raising=False)


def other_name_changes(mp):
    # Another name of the module changes: Decimal is what it was.
    mp.setattr(decimal, "something_new", 1, raising=False)


def rebind_module(mp):
    mp.setitem(vars(mc), "decimal", types.SimpleNamespace(Decimal=Tenfold))


def module_subclass(mp):
    class Shadowing(types.ModuleType):
        Decimal = property(lambda self: Tenfold)

    fake = Shadowing("decimal")
    fake.__dict__.update(vars(decimal))
    mp.setitem(vars(mc), "decimal", fake)


CASES = [
    ("Decimal replaced", set_decimal(Tenfold), D("20.00")),
    ("Decimal replaced by a function", set_decimal(lambda x: REAL(x) + 1), D("2.00")),
    ("Decimal deleted", drop_decimal, (AttributeError, "module 'decimal' has no attribute 'Decimal'")),
    ("Decimal deleted, module __getattr__", drop_then_getattr, D("20.00")),
    ("another name of decimal", other_name_changes, D("2.00")),
    ("decimal rebound", rebind_module, D("20.00")),
    ("decimal a module subclass", module_subclass, D("20.00")),
]


@pytest.mark.parametrize("change, after", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_decimal_changes_are_seen_on_the_next_call(monkeypatch, change, after):
    assert total_desc() == D("2.00")
    assert total_desc() == D("2.00")
    with monkeypatch.context() as mp:
        change(mp)
        assert total_desc() == after
        assert total_desc() == after
    assert total_desc() == D("2.00")


def test_decimal_from_the_builtins_when_the_module_name_goes():
    assert total_desc() == D("2.00")
    with without_global("decimal"):
        assert total_desc() == (NameError, "name 'decimal' is not defined")
        builtins.decimal = types.SimpleNamespace(Decimal=Tenfold)
        try:
            assert total_desc() == D("20.00")
        finally:
            del builtins.decimal
        assert total_desc() == (NameError, "name 'decimal' is not defined")
    assert total_desc() == D("2.00")


def test_the_same_module_bound_again_is_read_again():
    assert total_desc() == D("2.00")
    copy = types.ModuleType("decimal")
    copy.Decimal = Tenfold
    with module_global("decimal", copy):
        assert total_desc() == D("20.00")
        copy.Decimal = REAL
        assert total_desc() == D("2.00")
    assert total_desc() == D("2.00")
