"""The module's `import decimal` is the written statement: whatever sys.modules holds
under "decimal" when it first runs is what the figures use, through the general path,
failing where their written steps fail; None there makes the import raise, as Python's
import does. Never a crash. Each row runs in a child process of its own (this file run
as a script), which replaces the entry after Django has imported the real module."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def replacement(kind):
    """What sys.modules["decimal"] holds when models_control is first imported."""
    import types

    if kind == "real":
        import decimal

        return decimal
    if kind == "python":  # the pure-Python implementation: Decimal is a class of Python code
        import _pydecimal

        return _pydecimal
    if kind == "none":
        return None
    module = types.ModuleType("decimal")
    if kind == "object":  # not a module at all
        return types.SimpleNamespace(Decimal=lambda value: ("made", value))
    if kind != "missing":
        module.Decimal = {"int": 5, "str-type": str, "int-type": int}[kind]
    return module


def written_total_desc(request):
    """_get_total_desc as written, with the decimal module the child's import gives."""
    import decimal

    if not request.id != None:  # noqa: E711 - the written comparison
        return 0
    total_cd_sin_ret = round(decimal.Decimal(request.total_sd) - decimal.Decimal(request.desc), 2)
    return total_cd_sin_ret


def outcome(fn, *args):
    import traceback

    try:
        value = fn(*args)
    except Exception as e:
        names = [f.name for f in traceback.extract_tb(e.__traceback__) if f.name.startswith(("models_control", "init "))]
        return ["raised", type(e).__name__, str(e), names]
    return ["returned", f"{type(value).__module__}.{type(value).__qualname__}", repr(value), type(value) is _made_by()]


def _made_by():
    """The type a Decimal of the module bound as decimal has, if it has one."""
    return getattr(sys.modules.get("decimal"), "Decimal", None)


def child(kind):
    import django.contrib.humanize.templatetags.humanize  # noqa: F401 - Django imports the real decimal first
    import django.db.models  # noqa: F401

    real = sys.modules["decimal"]
    sys.modules["decimal"] = replacement(kind)
    report = {}
    try:
        import models_control as mc
    except ImportError as e:
        report["import"] = outcome(lambda: (_ for _ in ()).throw(e))
        report["registered"] = "models_control" in sys.modules
        # A later import, with the real module back, runs the initialisation anew.
        sys.modules["decimal"] = real
        import models_control as mc
    report["bound"] = mc.decimal is sys.modules["decimal"]

    class Sale:
        def __init__(self, **fields):
            self.__dict__.update(fields)

    report["figures"] = [
        [outcome(mc.venta_property._get_total_desc, sale), outcome(written_total_desc, sale)]
        for sale in (Sale(id=1, total_sd="10.50", desc="1.25"), Sale(id=None), Sale(id=2, total_sd=7, desc=3))
    ]
    print(json.dumps(report))


ENTRY = "models_control.venta_property._get_total_desc"
CASES = [
    # what replaces decimal, and the first figure's outcome (the guard fails in the second)
    ("missing", ["raised", "AttributeError", "module 'decimal' has no attribute 'Decimal'", [ENTRY]]),
    ("int", ["raised", "TypeError", "'int' object is not callable", [ENTRY]]),
    ("str-type", ["raised", "TypeError", "unsupported operand type(s) for -: 'str' and 'str'", [ENTRY]]),
    ("int-type", ["raised", "ValueError", "invalid literal for int() with base 10: '10.50'", [ENTRY]]),
    ("object", ["raised", "TypeError", "unsupported operand type(s) for -: 'tuple' and 'tuple'", [ENTRY]]),
    ("python", ["returned", "decimal.Decimal", "Decimal('9.25')", True]),  # _pydecimal's class
    ("none", ["returned", "decimal.Decimal", "Decimal('9.25')", True]),
    ("real", ["returned", "decimal.Decimal", "Decimal('9.25')", True]),
]


@pytest.mark.parametrize("kind, first", CASES, ids=[c[0] for c in CASES])
def test_the_figures_use_what_import_decimal_gave(kind, first):
    env = dict(os.environ)
    env.pop("DJANGO_SETTINGS_MODULE", None)
    done = subprocess.run([sys.executable, __file__, kind], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"child exited with {done.returncode}:\n{done.stderr[-3000:]}"
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["bound"]
    if kind == "none":
        assert report["import"] == ["raised", "ModuleNotFoundError", "import of decimal halted; None in sys.modules",
                                    ["init models_control"]]
        assert not report["registered"]
    else:
        assert "import" not in report
    module, written = zip(*report["figures"])
    # Each figure as its written steps give it: the same result or the same error.
    assert [m[:3] for m in module] == [w[:3] for w in written]
    assert module[0] == first
    assert module[1][:3] == ["returned", "builtins.int", "0"]


if __name__ == "__main__":
    child(sys.argv[1])
