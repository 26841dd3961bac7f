"""The module's mirrors of interpreter internals (layouts and inline checks that no public
function offers) are each checked at load against the public API on real objects, and
read only once that check has passed. Every mirror compiled for the running interpreter
must pass on it: a failing one leaves its fast path dead without any figure changing."""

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

# name, whether it is compiled for this interpreter
MIRRORS = [
    # the thread state passed down a call, and the call and recursion checks made with it
    ("thread_state", (3, 12) <= VERSION < (3, 14) and not FREE_THREADED),
    # an instance's attributes read from the values its type's shared keys lay out
    ("managed_values", VERSION >= (3, 11) and not FREE_THREADED),
    # a C Decimal's coefficient and exponent, for float() without the text
    ("decimal_number", sys.maxsize > 2**32),
    # a dictionary's version tag, which says whether a module-level name is still bound
    ("dict_version", VERSION < (3, 12)),
]


def proofs():
    return type(vars(mc.venta_func)["_mm"])._proofs()


def test_the_compiled_proofs_are_those_of_this_interpreter():
    assert set(proofs()) == {name for name, compiled in MIRRORS if compiled}


@pytest.mark.parametrize("name", [name for name, compiled in MIRRORS if compiled])
def test_every_compiled_proof_passes_here(name):
    assert proofs()[name] is True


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
    compiled = {name for name, on in MIRRORS if on}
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


def test_a_proof_is_failed_by_name_and_only_a_compiled_one():
    code = textwrap.dedent("""
        import sys
        sys.path[:0] = %r
        import django
        from django.conf import settings
        settings.configure()
        import models_control as mc
        f = vars(mc.venta_func)["_mm"]
        before = type(f)._proofs()
        first = sorted(before)[0]
        after = f._fail_proofs(first)
        assert after == dict(before, **{first: False}), (before, after)
        assert type(f)._proofs() == after
        for bad, error in (("no_such_proof", ValueError), (1, TypeError)):
            try:
                f._fail_proofs(bad)
            except error:
                pass
            else:
                raise AssertionError(bad)
        assert type(f)._proofs() == after
        print("ok")
    """) % (sys.path,)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
