"""Run as a script: every figure of the sample shop, once in one thread, then in eight at once.

Prints JSON: {"single": {...}, "threads": [{...}, ...], "calls": n}. The database is the
file SQLite database named by MODELS_CONTROL_SQLITE; Django gives each thread its own
connection.
"""

import json
import sys
import threading

import django

django.setup()

from django.core.management import call_command  # noqa: E402
from django.db import connections  # noqa: E402

from inventarios import sample  # noqa: E402
from inventarios.management.commands.figures import TABLES  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
THREADS = 8


def figures():
    out = {}
    for title, model, label, names in TABLES:
        for obj in model.objects.order_by("id"):
            for name in names:
                try:
                    value = getattr(obj, name)
                    out[f"{title}/{getattr(obj, label)}/{name}"] = [type(value).__name__, str(value)]
                except Exception as e:  # the same error must come out in every thread too
                    out[f"{title}/{getattr(obj, label)}/{name}"] = ["raised", repr(e)]
    return out


call_command("migrate", verbosity=0)
sample.load()
single = figures()
connections.close_all()

results = [None] * THREADS
start = threading.Barrier(THREADS)


def worker(i):
    start.wait()
    try:
        rounds = [figures() for _ in range(ROUNDS)]
        # every round of one thread must agree too; keep the first that differs, else the first
        results[i] = next((r for r in rounds if r != rounds[0]), rounds[0])
    finally:
        connections.close_all()


threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()

json.dump({"single": single, "threads": results, "calls": THREADS * ROUNDS * len(single)}, sys.stdout)
