"""The CPython internals the module uses: each private function, and each mirror of a
layout or inline check that no public function offers, behind a gate naming the versions
it was checked on, and checked at load against the public API on real objects; a fast
path takes one only once that check has passed. Every one compiled for the running
interpreter must pass on it: a failing one leaves its fast path dead without any figure
changing."""

import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import models_control as mc

TESTS = pathlib.Path(__file__).resolve().parent
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
VERSION = sys.version_info[:2]
# The newest series the gates name: a newer one builds the public paths alone.
CHECKED = (3, 15)
BIT64 = sys.maxsize > 2**32

# name: whether it is compiled for this interpreter
MIRRORS = {
    # the type attribute cache's lookup along the MRO, which before 3.12 also gives the
    # class the version tag the caches key on
    "type_lookup": VERSION <= CHECKED,
    # an instance's attributes read from the values its type's shared keys lay out
    "managed_values": (3, 11) <= VERSION <= CHECKED and not FREE_THREADED,
    # a C Decimal's coefficient and exponent, for float() without the text
    "decimal_number": BIT64 and VERSION <= CHECKED,
    # a dictionary's version tag, which says whether a module-level name is still bound
    "dict_version": VERSION < (3, 12),
}

# Every private symbol or layout the module may use: the proof that guards it (None: the
# call has no public equivalent but the import system's own later refusal), the series
# its gate names, and what else decides it.
PRIVATE = {
    "_PyType_Lookup": ("type_lookup", (3, 10), (3, 15), True),
    "managed dictionary values": ("managed_values", (3, 11), (3, 15), not FREE_THREADED),
    "decimal.Decimal's mpd_t": ("decimal_number", (3, 10), (3, 15), BIT64),
    "PyDictObject.ma_version_tag": ("dict_version", (3, 10), (3, 11), True),
    "_PyImport_CheckSubinterpIncompatibleExtensionAllowed": (None, (3, 12), (3, 12), True),
}


def internals(**kwargs):
    return type(vars(mc.venta_func)["_mm"])._internals(**kwargs)


def proofs():
    return type(vars(mc.venta_func)["_mm"])._proofs()


def test_the_compiled_proofs_are_those_of_this_interpreter():
    assert set(proofs()) == {name for name, compiled in MIRRORS.items() if compiled}
    assert internals()["proofs"] == proofs()


@pytest.mark.parametrize("name", [name for name, compiled in MIRRORS.items() if compiled])
def test_every_compiled_proof_passes_here(name):
    assert proofs()[name] is True


def test_the_private_symbols_used_are_those_of_this_interpreter_with_their_gates():
    """The table above, for this version: each symbol with its proof and the versions its
    gate names; every proof that guards one is compiled, and nothing else is used."""
    expected = {symbol: [proof, "%d.%d" % first, "%d.%d" % last]
                for symbol, (proof, first, last, other) in PRIVATE.items() if first <= VERSION <= last and other}
    used = {symbol: list(entry) for symbol, entry in internals()["private"].items()}
    assert used == expected
    assert {proof for proof, *_ in used.values() if proof} == set(proofs())


def test_the_gates_stop_at_the_newest_series_checked():
    assert max(last for _, _, last, _ in PRIVATE.values()) == CHECKED
    assert all(first >= (3, 10) for _, first, _, _ in PRIVATE.values())


def test_the_module_links_no_private_symbol_outside_its_table():
    """The library's undefined symbols from the interpreter that start with an underscore
    are the table's private functions of this version (and the interpreter's reference
    counting, which the public macros call where the build asks for it)."""
    lib = pathlib.Path(mc.__file__)
    out = subprocess.run(["nm", "-D", "--undefined-only", str(lib)], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm cannot read %s: %s" % (lib, out.stderr.strip()))
    linked = {line.split()[-1].split("@")[0] for line in out.stdout.splitlines() if line.strip()}
    private = {name for name in linked if name.startswith("_Py")}
    # What the public headers' macros and inline functions call or read themselves, and
    # PY_SSIZE_T_CLEAN's names of public functions before 3.13.
    from_public_headers = {"_Py_Dealloc", "_PyObject_GC_New", "_Py_NoneStruct", "_Py_TrueStruct", "_Py_FalseStruct",
                           "_Py_NotImplementedStruct",
                           # a debug interpreter's reference counting
                           "_Py_NegativeRefcount", "_Py_RefTotal", "_Py_INCREF_IncRefTotal", "_Py_DECREF_DecRefTotal",
                           "_Py_IncRef", "_Py_DecRef",
                           # 3.10's inline PyObject_Vectorcall
                           "_PyObject_MakeTpCall", "_Py_CheckFunctionResult"}
    private = {name for name in private if name not in from_public_headers and not name.endswith("_SizeT")}
    expected = {symbol for symbol, (_, first, last, other) in PRIVATE.items()
                if symbol.startswith("_Py") and first <= VERSION <= last and other}
    assert private == expected


def test_proofs_run_at_the_first_load_of_a_process():
    """Before any figure runs: the results are there right after the import."""
    code = textwrap.dedent("""
        import sys
        sys.path[:0] = %r
        import django
        from django.conf import settings
        settings.configure()
        import models_control as mc
        print(sorted(type(vars(mc.venta_func)["_mm"])._proofs().items()))
    """) % (sys.path,)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(sorted(proofs().items()))


def test_the_results_are_a_fresh_dict_each_time():
    first = proofs()
    first.clear()
    assert proofs() != {}
    report = internals()
    report["private"].clear()
    assert internals()["private"] == internals()["private"]


def test_the_switch_is_on_the_type_only():
    """Not in the module's namespace, nor in the classes', nor an instance's own."""
    f = vars(mc.venta_func)["_mm"]
    assert "_internals" in vars(type(f))
    assert "_fail_proofs" not in dir(f)
    assert not any("_internals" in vars(cls) for cls in (mc.venta_func, mc.venta_property, mc.compra_property,
                                                         mc.cliente_property))
    assert not hasattr(mc, "_internals")


# ---- with every proof failed, the public calls serve and nothing shows


def figures(mode):
    out = subprocess.run([sys.executable, str(TESTS / "proof_figures.py"), mode], capture_output=True, text=True,
                         timeout=300, cwd=TESTS.parent)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout)


def test_with_every_proof_failed_the_figures_and_their_host_operations_are_the_same():
    """Every figure of the benchmark's cases and checks on slots records, plain instances
    and model instances (their dictionary made or not): the same results, called again
    on filled caches and after a change, and the same host operations in the same order."""
    passed, failed = figures("passed"), figures("failed")
    compiled = {name for name, on in MIRRORS.items() if on}
    assert passed["proofs"] == dict.fromkeys(compiled, True)
    assert failed["proofs"] == dict.fromkeys(compiled, False)
    assert {kind for kind, *_ in passed["figures"]} == {"slots", "plain", "models"}
    for mine, public in zip(passed["figures"], failed["figures"]):
        assert mine == public
    assert len(passed["figures"]) == len(failed["figures"])


# The tests that pin what each mirror stands in for: attribute reads from managed
# dictionaries, float() of a Decimal, the caches of types and namespaces, the lookup of
# decimal.Decimal, the host operations of every method, the recursion check.
PINNING = ["test_managed_dict.py", "test_decimal_float.py", "test_host_caches.py", "test_decimal_lookup.py",
           "test_contract.py", "test_recursion.py"]


def test_with_every_proof_failed_the_tests_that_pin_the_mirrors_pass():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "failed_proofs",
                          "-n", "0", *(str(TESTS / name) for name in PINNING)],
                         capture_output=True, text=True, timeout=600, cwd=TESTS.parent, env=env)
    assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-2000:]
    assert " passed" in out.stdout.splitlines()[-1]


def run_script(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code) % {"path": sys.path}], capture_output=True,
                         text=True, timeout=300, cwd=TESTS.parent)
    assert out.returncode == 0, out.stderr[-4000:]
    return out.stdout


def test_a_proof_is_failed_by_name_and_only_a_compiled_one():
    out = run_script("""
        import sys
        sys.path[:0] = %(path)r
        import django
        from django.conf import settings
        settings.configure()
        import models_control as mc
        internals = type(vars(mc.venta_func)["_mm"])._internals
        before = internals()["proofs"]
        first = sorted(before)[0]
        after = internals(fail=[first])["proofs"]
        assert after == dict(before, **{first: False}), (before, after)
        assert type(vars(mc.venta_func)["_mm"])._proofs() == after
        for fail, error in (["no_such_proof"], ValueError), ([1], TypeError), (first, TypeError), (1, TypeError):
            try:
                internals(fail=fail)
            except error:
                pass
            else:
                raise AssertionError(fail)
        assert internals()["proofs"] == after
        assert not any(internals(fail=True)["proofs"].values())
        print("ok")
    """)
    assert out.strip() == "ok"


# Both interpreters compute every figure of the benchmark's plain instances (whose
# dictionaries the interpreter manages from 3.11), so that their caches read managed
# values; then the main one fails the proofs.
STATES = """
    import json, sys
    sys.path[:0] = %(path)r
    SUB = '''
    import sys
    sys.path[:0] = %(path)r
    sys.path.insert(0, "bench")
    import hosts
    hosts.setup_django()
    import models_control as mc
    for case in hosts.kind_cases("plain", hosts.cases):
        for name, value in case.names.items():
            setattr(mc, name, value)
        getattr(getattr(mc, case.cls), case.method)(*case.args)
    '''
    if sys.version_info >= (3, 13):
        import _interpreters
        interp = _interpreters.create("legacy")
        def run(code):
            assert _interpreters.exec(interp, code) is None
    else:
        import _xxsubinterpreters as _interpreters
        interp = _interpreters.create(isolated=False)
        def run(code):
            _interpreters.run_string(interp, code)
    exec(SUB)
    run(SUB)
    internals = type(vars(mc.venta_func)["_mm"])._internals
    before = internals()["states"]
    failed = internals(fail=True)["states"]
    run(SUB)
    again = internals()["states"]
    _interpreters.destroy(interp)
    print(json.dumps([before, failed, again, internals()["states"]]))
"""


@pytest.mark.skipif(VERSION < (3, 11), reason="3.10's decimal is one per process")
@pytest.mark.skipif(not MIRRORS["managed_values"], reason="no managed values read here")
def test_failing_a_proof_makes_every_interpreter_forget_what_its_mirror_taught():
    pytest.importorskip("_interpreters" if VERSION >= (3, 13) else "_xxsubinterpreters")
    before, failed, again, after = json.loads(run_script(STATES))
    assert len(before) == len(failed) == len(again) == 2
    assert all(state["managed"] > 0 for state in before), before
    assert all(state["decimal_float"] for state in before) == MIRRORS["decimal_number"]
    # Nothing learned through a failed mirror is left, in either state, nor learned again.
    assert failed == again == [{"managed": 0, "decimal_float": False}] * 2
    assert after == [{"managed": 0, "decimal_float": False}]
