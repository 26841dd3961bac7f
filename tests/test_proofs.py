"""The module's mirrors of interpreter internals (layouts and inline checks that no public
function offers) are each checked at load against the public API on real objects, and
read only once that check has passed. Every mirror compiled for the running interpreter
must pass on it: a failing one leaves its fast path dead without any figure changing."""

import subprocess
import sys
import sysconfig
import textwrap

import pytest

import models_control as mc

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
