"""One batched host call, answered: Manager.filter(compra_id=k).aggregate(suma_p=Sum("monto"))
on the module's native stand-ins against the companion's Python ones (its _Manager over a
_Grouped whose aggregate is loaded), both in steady state (every key a hit), timed
interleaved in this process. Run with the project's env:

    .venv/bin/python bench/batch_answers.py [--rounds 15] [--n 20000]
"""

import argparse
import os
import sys
import timeit
from decimal import Decimal as D
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "example"))
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "demo_site.settings")

import django  # noqa: E402

django.setup()

from django.db.models import Sum  # noqa: E402
from inventarios.models import DetallePagoCompra  # noqa: E402

import models_control as mc  # noqa: E402
from models_control_django import batch as pybatch  # noqa: E402

KEYS = list(range(1, 501))
SUMS = {k: {"suma_p": D(k) / 100} for k in KEYS}


class Loader:
    def aggregate(self, table, kwargs):
        return SUMS, {"suma_p": None}


class Driver:
    def __init__(self):
        self.misses = 0

    def filter(self, batch, model, args, kwargs):
        self.misses += 1
        (field,) = kwargs
        return batch.table(model, field, set(KEYS), Loader(), True)


def native():
    Batch = type(vars(mc.venta_func)["_mm"])._batch
    driver = Driver()
    batch = Batch(driver, None)
    batch.aggregates = {Sum: len(vars(Sum("monto")))}
    objects = batch.model(DetallePagoCompra).objects
    return batch, objects, driver


def python():
    batch = pybatch._Batch()
    manager = pybatch._Manager(batch, DetallePagoCompra)
    grouped = pybatch._Grouped(batch, DetallePagoCompra, (), "compra_id", "compra_id", KEYS)
    grouped._aggregates[pybatch._frozen((), {"suma_p": Sum("monto")})] = (SUMS, {"suma_p": None})
    manager._grouped["compra_id"] = [grouped]
    return batch, manager


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--n", type=int, default=20000)
    args = parser.parse_args()

    nbatch, nobjects, driver = native()
    pbatch, pmanager = python()
    keys = KEYS * (args.n // len(KEYS) + 1)
    keys = keys[: args.n]

    def run_native():
        for k in keys:
            nobjects.filter(compra_id=k).aggregate(suma_p=Sum("monto"))

    def run_python():
        for k in keys:
            pmanager.filter(compra_id=k).aggregate(suma_p=Sum("monto"))

    def run_sum_only():
        for k in keys:
            Sum("monto")

    for k in KEYS:  # both agree, and every key is loaded
        a = nobjects.filter(compra_id=k).aggregate(suma_p=Sum("monto"))
        b = pmanager.filter(compra_id=k).aggregate(suma_p=Sum("monto"))
        assert a == b == SUMS[k], (k, a, b)
    misses = driver.misses
    best = {"native": [], "python": [], "Sum() alone": []}
    for _ in range(args.rounds):
        for name, f in (("native", run_native), ("python", run_python), ("Sum() alone", run_sum_only)):
            best[name].append(timeit.timeit(f, number=1) / args.n * 1e9)
    assert driver.misses == misses, "a timed call missed"
    print(f"{sys.version.split()[0]}, {args.n} calls per pass, {args.rounds} interleaved rounds, ns per call (min / median):")
    for name, times in best.items():
        times.sort()
        print(f"  {name:12} {times[0]:8.0f} {times[len(times) // 2]:8.0f}")
    n, p, s = (min(best[k]) for k in ("native", "python", "Sum() alone"))
    print(f"  native/python {n / p:.3f}; less the Sum() both build: {(n - s) / (p - s):.3f}")
    nbatch.close()
    pbatch.close()


if __name__ == "__main__":
    main()
