"""The installed type stubs describe the module as it is: the same classes,
methods and parameter names, the keyword rule, and result types that hold
for the figures of real rows."""

import ast
import decimal
import inspect
import pathlib

import pytest

import models_control as mc
from inventarios import sample
from inventarios.models import Cliente, Compra, Empresa, Venta
from test_pages import CLIENT, COMPANY, PURCHASE, SALE

CLASSES = ["venta_func", "venta_property", "compra_property", "cliente_property"]
TYPES = {"Decimal": decimal.Decimal, "float": float, "int": int, "str": str}


def installed_stub():
    # A stub-only package beside the module, where mypy and IDEs look for it.
    path = pathlib.Path(mc.__file__).parent / "models_control-stubs" / "__init__.pyi"
    assert path.is_file(), f"no stubs installed at {path}"
    return ast.parse(path.read_text())


def stub_methods():
    out = {}
    for node in installed_stub().body:
        if isinstance(node, ast.ClassDef):
            out[node.name] = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
    return out


def result_types(func):
    names = {n.id for n in ast.walk(func.returns) if isinstance(n, ast.Name)}
    assert names <= set(TYPES), ast.unparse(func.returns)
    return {TYPES[n] for n in names}


STUBS = stub_methods()
RUNTIME = [(cls, name) for cls in CLASSES for name, obj in vars(getattr(mc, cls)).items() if callable(obj)]


def test_stubs_hold_the_four_classes_and_their_methods():
    assert sorted(STUBS) == sorted(CLASSES)
    assert sorted((c, m) for c in STUBS for m in STUBS[c]) == sorted(RUNTIME)
    assert len(RUNTIME) == 32


@pytest.mark.parametrize("cls,name", RUNTIME, ids=[f"{c}.{m}" for c, m in RUNTIME])
def test_stub_signature_matches_the_method(cls, name):
    func = STUBS[cls][name]
    runtime = inspect.signature(getattr(getattr(mc, cls), name))
    args = func.args
    stub_names = [a.arg for a in args.posonlyargs + args.args]
    assert stub_names == list(runtime.parameters)
    assert not (args.vararg or args.kwarg or args.kwonlyargs or args.defaults)
    # A method of the instance alone takes no keywords; the others take any
    # parameter by keyword.
    if len(stub_names) == 1:
        assert [a.arg for a in args.posonlyargs] == ["request"]
    else:
        assert not args.posonlyargs
    assert int in result_types(func), "an instance without a key gives the integer 0"


def calls():
    for calls_of, model in ((SALE, Venta), (PURCHASE, Compra), (CLIENT, Cliente)):
        for cls, name, call in calls_of.values():
            if cls:
                yield cls, name, call, model


@pytest.mark.parametrize("settings", COMPANY.values(), ids=COMPANY.keys())
def test_results_on_the_sample_rows_have_the_stub_types(db, settings):
    sample.load()
    Empresa.objects.update(**settings)
    seen = set()
    for cls, name, call, model in calls():
        allowed = result_types(STUBS[cls][name])
        for obj in list(model.objects.order_by("id")) + [model()]:
            value = call(obj)
            assert type(value) in allowed, f"{cls}.{name} gave {type(value).__name__} for {obj!r}"
            seen.add((cls, name))
    assert len(seen) == 32
