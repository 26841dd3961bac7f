"""A pytest plugin (-p failed_proofs): every proof compiled for the interpreter is taken
as failed before the first test runs, so that the tests loaded with it run the figures
on the public calls alone."""

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session):
    import models_control as mc

    results = type(vars(mc.venta_func)["_mm"])._internals(fail=True)["proofs"]
    if any(results.values()):
        raise pytest.UsageError("proofs still taken as passed: %r" % results)
