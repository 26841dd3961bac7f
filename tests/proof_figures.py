"""Run as a script: every figure of the benchmark's cases and checks, on each kind of
host (slots records, plain instances, Django model instances as the ORM makes them,
with and without their dictionary made), printed as JSON with its results and the
host operations it makes. With "failed" as argument every compiled proof is taken as
failed first, so that the public calls serve where the mirrors would.

Each case is called three times, so that the figures also run on caches filled by an
earlier call (where the mirrors are read), and once more after the instance's
Decimals have changed in place, so that a stale read would show."""

import decimal
import inspect
import json
import os
import sys

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
sys.path.insert(0, BENCH)

import hosts  # noqa: E402
import recording  # noqa: E402

hosts.setup_django()

import models_control as mc  # noqa: E402


def outcome(f, args):
    try:
        result = f(*args)
    except Exception as e:  # noqa: BLE001 - the error is the observed value
        return ["raises", type(e).__name__, str(e)]
    return [type(result).__name__, repr(result)]


def install(case):
    for name, value in case.names.items():
        setattr(mc, name, value)


def operations(f, case):
    log = []
    args, names = recording.record(case, list(inspect.signature(f).parameters), log)
    names["decimal"] = recording.wrap(decimal, "decimal", log)
    try:
        for name, value in names.items():
            setattr(mc, name, value)
        log.append(outcome(f, args))
    finally:
        mc.decimal = decimal
        install(case)
    return log


def changed(f, case):
    with hosts.decimals_changed(case.args[0]):
        return outcome(f, case.args)


def main(mode):
    function = vars(mc.venta_func)["_mm"]
    if mode == "failed":
        type(function)._internals(fail=True)
    figures = []
    for kind in hosts.KINDS:
        for build in (hosts.cases, hosts.checks):
            for case in hosts.kind_cases(kind, build):
                install(case)
                f = getattr(getattr(mc, case.cls), case.method)
                calls = [outcome(f, case.args) for _ in range(3)]
                figures.append([kind, case.name, calls, changed(f, case), operations(f, case)])
    print(json.dumps({"proofs": type(function)._proofs(), "figures": figures}))


if __name__ == "__main__":
    main(sys.argv[1])
