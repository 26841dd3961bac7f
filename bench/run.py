"""The benchmark: models_control against the same steps in plain Python
(bench/rendition.py) and compiled with Cython, on the same host objects.

    python run.py --build DIR [--quick] [--callgrind | --shop] [--hosts KIND] [--passes N] [--rounds R] [--only TEXT]

DIR holds the Cython build (cy/rendition, cy/callgrind) made by build.py;
scripts/bench makes it and passes it. Every case is checked first: the three
must give results equal in type and repr and make the same host operations
(recording.py), or the case is reported as an error, not timed, and the run
exits with status 1.
"""

import argparse
import decimal
import functools
import gc
import glob
import importlib.machinery
import inspect
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from itertools import repeat

here = os.path.dirname(os.path.abspath(__file__))
WHO = ("module", "python", "cython")


def load(build):
    global recording
    sys.path.insert(0, here)
    sys.path.insert(0, build)
    import recording
    import models_control
    import rendition

    import cy.rendition as compiled

    if not compiled.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        sys.exit("bench: %s is not the compiled rendition" % compiled.__file__)
    return dict(zip(WHO, (models_control, rendition, compiled)))


def coverage(modules, cases):
    """Errors unless the renditions have the module's classes, methods and parameter
    names, and every method of the module has a case."""
    errors = []
    module = modules["module"]
    covered = {(c.cls, c.method) for c in cases}
    for cls in ("venta_func", "venta_property", "compra_property", "cliente_property"):
        for name, f in vars(getattr(module, cls)).items():
            if not callable(f):
                continue
            want = list(inspect.signature(f).parameters)
            for who in ("python", "cython"):
                peer = getattr(getattr(modules[who], cls), name, None)
                have = list(inspect.signature(peer).parameters) if peer is not None else None
                if have != want:
                    errors.append("%s.%s: %s has parameters %s, the module %s" % (cls, name, who, have, want))
            if (cls, name) not in covered:
                errors.append("%s.%s: no case" % (cls, name))
    return errors


def method(module, case):
    return getattr(getattr(module, case.cls), case.method)


def install(modules, case):
    """Binds the case's module-level names in all three modules."""
    for module in modules.values():
        for name, value in case.names.items():
            setattr(module, name, value)


def outcome(f, args):
    try:
        result = f(*args)
    except Exception as e:  # an error is a result too, and must agree
        return ("raises", type(e).__name__, str(e))
    return (type(result).__name__, repr(result))


# Cases where the Cython build made the module's host operations in another order.
reordered: dict = {}


def agree(modules, case):
    """None when the three agree, else a text saying how they differ: first the
    results, then the host operations they make. The plain-Python rendition must
    make the module's operations in the module's order. The Cython build must make
    the same operations; their order may differ, since Cython looks a method up
    after evaluating its arguments (`a.f(b.x)` reads b.x before a.f); such cases
    are counted and reported, not refused."""
    results = {who: outcome(method(m, case), case.args) for who, m in modules.items()}
    if not results["module"] == results["python"] == results["cython"]:
        return "results differ: " + "; ".join("%s %s" % (who, " ".join(r)) for who, r in results.items())
    logs = steps(modules, case)
    want = logs["module"]
    if logs["python"] != want:
        return "host operations differ: " + first_difference(want, logs["python"], "python")
    if sorted(logs["cython"]) != sorted(want):
        return "host operations differ: " + first_difference(want, logs["cython"], "cython")
    if logs["cython"] != want:
        reordered.setdefault(case.name, first_difference(want, logs["cython"], "cython"))
    return None


def agree_after_change(modules, case):
    """After the timed calls, every Decimal of the instance is changed in place and the
    three must still agree: a figure that kept a value from an earlier call would not."""
    import hosts

    with hosts.decimals_changed(case.args[0]):
        return agree(modules, case)


def first_difference(want, have, who):
    i = next((i for i, (a, b) in enumerate(zip(want, have)) if a != b), min(len(want), len(have)))
    return "step %d: module %s, %s %s" % (
        i + 1,
        want[i] if i < len(want) else "(ends)",
        who,
        have[i] if i < len(have) else "(ends)",
    )


def report_reordered(total):
    if reordered:
        name, where = next(iter(reordered.items()))
        print(
            "bench: note: in %d of %d cases the Cython build makes the module's host operations in"
            " another order (a method looked up after its arguments), e.g. %s at %s"
            % (len(reordered), total, name, where)
        )


def steps(modules, case):
    """The host operations of the case's call under each of the three, recorded."""
    parameters = list(inspect.signature(method(modules["module"], case)).parameters)
    logs = {}
    try:
        for who, m in modules.items():
            log = logs[who] = []
            args, names = recording.record(case, parameters, log)
            names["decimal"] = recording.wrap(decimal, "decimal", log)
            for name, value in names.items():
                setattr(m, name, value)
            outcome(method(m, case), args)
    finally:
        for m in modules.values():
            m.decimal = decimal
        install(modules, case)
    return logs


def disagreements(modules, cases):
    errors = []
    for case in cases:
        install(modules, case)
        difference = agree(modules, case)
        if difference:
            errors.append("%s: %s" % (case.name, difference))
    return errors


_loops = {}


def call_loop(arity, who):
    """loop(f, a0, ..., n): n calls of f with the case's arguments, no tuple unpacking.
    Each of the three gets a loop of its own, so that the interpreter's specialised
    call in one loop never has to adapt to another kind of callable."""
    if (arity, who) not in _loops:
        params = ", ".join("a%d" % i for i in range(arity))
        src = (
            "def loop(f, %s, n, repeat=repeat):\n"
            "    for _ in repeat(None, n):\n"
            "        f(%s)\n" % (params, params)
        )
        space = {"repeat": repeat}
        exec(src, space)
        _loops[arity, who] = space["loop"]
    return _loops[arity, who]


def empty_loop(n, repeat=repeat):
    for _ in repeat(None, n):
        pass


def load_against(path):
    """Another build of the module from its library file, beside the one imported: it
    registers under its own file, so both run in one process, each with its state."""
    import importlib.util

    loader = importlib.machinery.ExtensionFileLoader("models_control", path)
    spec = importlib.util.spec_from_file_location("models_control", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def time_case(modules, case, passes, target_ns, against=None):
    """ns per call of each, minimum over interleaved passes, the empty loop subtracted;
    with against, a fourth column for that build, timed in the same passes."""
    runs = [(call_loop(len(case.args), who), method(modules[who], case)) for who in WHO]
    if against is not None:
        runs.append((call_loop(len(case.args), "against"), method(against, case)))
    clock = time.thread_time_ns
    for loop, f in runs:
        loop(f, *case.args, 300)
    t0 = clock()
    runs[0][0](runs[0][1], *case.args, 300)
    per = max((clock() - t0) / 300, 1.0)
    n = int(min(max(target_ns / per, 100), 500000))
    best = [float("inf")] * len(runs)
    best_empty = float("inf")
    gc.disable()
    try:
        for _ in range(passes):
            t0 = clock()
            empty_loop(n)
            best_empty = min(best_empty, clock() - t0)
            for i, (loop, f) in enumerate(runs):
                t0 = clock()
                loop(f, *case.args, n)
                best[i] = min(best[i], clock() - t0)
    finally:
        gc.enable()
    return [(b - best_empty) / n for b in best]


def round_shares(passes, rounds):
    """The passes of each round: passes split as evenly as rounds allow, none empty."""
    rounds = max(1, min(rounds, passes))
    return [passes // rounds + (1 if i < passes % rounds else 0) for i in range(rounds)]


def summary(rows, kind):
    """rows: (case, module, python, cython). The summary line of one host kind."""
    parts = []
    for label, k in (("module/python", 2), ("module/cython", 3)):
        ratios = [(r[1] / r[k], r[0]) for r in rows if r[k] > 0]
        if not ratios:
            parts.append("%s median - max - (-)" % label)
            continue
        med = statistics.median(x for x, _ in ratios)
        worst = max(ratios)
        parts.append("%s median %.2f max %.2f (%s)" % (label, med, worst[0], worst[1]))
    return "bench: %s: " % kind + "; ".join(parts)


def table(rows, unit):
    width = max([len(r[0]) for r in rows] + [4])
    head = "%-*s %12s %12s %12s %9s %9s" % (width, "case", "module", "python", "cython", "mod/py", "mod/cy")
    lines = [head + "   (%s per call)" % unit, "-" * len(head)]
    for name, m, p, c in rows:
        lines.append(
            "%-*s %12.1f %12.1f %12.1f %9.2f %9.2f"
            % (width, name, m, p, c, m / p if p > 0 else float("nan"), m / c if c > 0 else float("nan"))
        )
    return "\n".join(lines)


def select(all_cases, only):
    return [c for c in all_cases if not only or any(o in c.name for o in only)]


KIND_TITLES = {
    "slots": "records with __slots__",
    "plain": "instances of plain classes (fields in the instance dictionary)",
    "models": "the example's Django model instances (Model.from_db; \"(cached)\": figures stored by cached_property)",
}


def kinds(args):
    return list(hosts_module().KINDS) if args.hosts == "all" else [args.hosts]


def hosts_module():
    import hosts

    return hosts


def kind_cases(kind, args):
    hosts = hosts_module()
    return (select(hosts.kind_cases(kind, hosts.cases), args.only),
            select(hosts.kind_cases(kind, hosts.checks), args.only))


def run_timing(args):
    modules = load(args.build)
    passes = args.passes or (3 if args.quick else 30)
    rounds = args.rounds or (1 if args.quick else 3)
    target = 200_000 if args.quick else 1_500_000
    status = 0
    against = load_against(args.against) if args.against else None
    for kind in kinds(args):
        cases, checks = kind_cases(kind, args)
        rows = []
        versus = []
        reordered.clear()
        errors = [] if args.only else coverage(modules, cases)
        errors += disagreements(modules, checks)
        timed = []
        for case in cases:
            install(modules, case)
            difference = agree(modules, case)
            if difference:
                errors.append("%s: %s" % (case.name, difference))
                continue
            if against is not None:
                install({"against": against}, case)
                theirs = outcome(method(against, case), case.args)
                if theirs != outcome(method(modules["module"], case), case.args):
                    errors.append("%s: the --against build gives %s" % (case.name, " ".join(theirs)))
                    continue
            timed.append(case)
        # The passes are spread over rounds through all the cases, so that a burst of
        # load on the machine meets a few passes of many cases, not all of one.
        best = {}
        for share in round_shares(passes, rounds):
            for case in timed:
                install(modules, case)
                if against is not None:
                    install({"against": against}, case)
                times = time_case(modules, case, share, target, against)
                held = best.get(case.name)
                best[case.name] = times if held is None else [min(a, b) for a, b in zip(held, times)]
        for case in timed:
            times = best[case.name]
            if against is not None:
                versus.append((times[0] / times[3], case.name))
            rows.append((case.name, *times[:3]))
            install(modules, case)
            difference = agree_after_change(modules, case)
            if difference:
                errors.append("%s, after its instance changed: %s" % (case.name, difference))
        print(
            "bench: hosts %s, %s: %d cases timed (%d more paths checked), %d passes in %d rounds, CPU time of this thread, %s"
            % (kind, KIND_TITLES[kind], len(cases), len(checks), passes, len(round_shares(passes, rounds)), interpreter())
        )
        if rows:
            print(table(rows, "ns"))
        report_reordered(len(cases) + len(checks))
        for e in errors:
            print("bench: ERROR " + e)
        print(summary(rows, kind))
        if versus:
            print("bench: %s: module/against median %.2f min %.2f (%s) max %.2f (%s)" % (
                kind, statistics.median(x for x, _ in versus), *min(versus), *max(versus)))
        status |= 1 if errors else 0
    return status


def interpreter():
    import Cython

    return "Python %s, Cython %s" % (sys.version.split()[0], Cython.__version__)


# Instructions under callgrind: the parent runs this file again under valgrind with
# --callgrind-child; the child toggles collection around each measured loop and
# dumps the count under a name; the parent reads the dumps.

CALLS = 1000


def callgrind_child(args):
    modules = load(args.build)

    import cy.callgrind as cg

    if not cg.running():
        sys.exit("bench: --callgrind-child runs only under valgrind")
    gc.disable()

    def measure(label, run):
        for n in (CALLS, 0):
            cg.toggle()
            run(n)
            cg.toggle()
            cg.dump("%s|%d" % (label, n))

    empty_loop(200)
    measure("empty", empty_loop)
    out = {}
    for kind in kinds(args):
        cases, checks = kind_cases(kind, args)
        reordered.clear()
        errors = [] if args.only else coverage(modules, cases)
        errors += disagreements(modules, checks)
        for i, case in enumerate(cases):
            install(modules, case)
            difference = agree(modules, case)
            if difference:
                errors.append("%s: %s" % (case.name, difference))
                continue
            for who in WHO:
                loop = call_loop(len(case.args), who)
                f = method(modules[who], case)
                loop(f, *case.args, 200)
                measure("%s|%d|%s" % (kind, i, who), lambda n: loop(f, *case.args, n))
        out[kind] = {"cases": [c.name for c in cases], "errors": errors, "reordered": dict(reordered),
                     "total": len(cases) + len(checks)}
    print(json.dumps(out))
    return 0


def run_callgrind(args):
    if shutil.which("valgrind") is None:
        print("bench: --callgrind needs valgrind (Debian's package valgrind)")
        return 1
    if not glob.glob(os.path.join(args.build, "cy", "callgrind.*.so")):
        print("bench: --callgrind needs valgrind's headers (valgrind/callgrind.h) when the build is made")
        return 1
    out = tempfile.mkdtemp(prefix="bench-callgrind-")
    cmd = [
        "valgrind",
        "--tool=callgrind",
        "--collect-atstart=no",
        "--callgrind-out-file=%s/cg.out" % out,
        sys.executable,
        os.path.abspath(__file__),
        "--callgrind-child",
        "--build",
        args.build,
    ]
    cmd += ["--hosts", args.hosts]
    for o in args.only or ():
        cmd += ["--only", o]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-4000:])
        print("bench: the run under callgrind failed (exit %d)" % proc.returncode)
        return 1
    counts = {}
    # BENCH_CALLGRIND_KEEP=1 keeps the dumps, one per measured loop, for callgrind_annotate.
    keep = os.environ.get("BENCH_CALLGRIND_KEEP") == "1"
    for path in glob.glob(out + "/cg.out*"):
        with open(path) as fh:
            text = fh.read()
        desc = re.search(r"^desc: Trigger: Client Request: (.*)$", text, re.M)
        total = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        if desc and total:
            counts[desc.group(1)] = int(total.group(1))
        if not keep:
            os.remove(path)
    if keep:
        print("bench: callgrind's dumps kept in %s" % out)
    else:
        os.rmdir(out)

    def per_call(label):
        return (counts["%s|%d" % (label, CALLS)] - counts["%s|0" % label]) / CALLS

    empty = per_call("empty")
    status = 0
    for kind, info in json.loads(proc.stdout.strip().splitlines()[-1]).items():
        rows = []
        for i, name in enumerate(info["cases"]):
            if "%s|%d|module|0" % (kind, i) not in counts:
                continue
            rows.append((name, *[per_call("%s|%d|%s" % (kind, i, who)) - empty for who in WHO]))
        print(
            "bench: hosts %s, %s: %d cases, instructions per call under callgrind (%d calls less 0 calls,"
            " empty loop subtracted), %s" % (kind, KIND_TITLES[kind], len(rows), CALLS, interpreter())
        )
        print(table(rows, "instructions"))
        reordered.clear()
        reordered.update(info["reordered"])
        report_reordered(info["total"])
        for e in info["errors"]:
            print("bench: ERROR " + e)
        print(summary(rows, kind))
        status |= 1 if info["errors"] else 0
    return status


# The sample shop on SQLite: every figure of every sale, purchase and client, as
# the example site's pages show them, computed by the module and by each rendition.


def setup_shop():
    example = os.path.join(os.path.dirname(here), "example")
    sys.path.insert(0, example)
    db = tempfile.NamedTemporaryFile(prefix="bench-shop-", suffix=".sqlite3", delete=False)
    db.close()
    os.environ.pop("MODELS_CONTROL_DB", None)
    os.environ["MODELS_CONTROL_SQLITE"] = db.name
    os.environ["DJANGO_SETTINGS_MODULE"] = "demo_site.settings"
    import django

    django.setup()
    from django.core.management import call_command

    call_command("migrate", verbosity=0)
    from inventarios import sample

    sample.load()
    return db.name


def use_implementation(modules, who):
    """Makes the example's models compute with the module (who="module") or with a
    rendition: the properties that are the module's methods get the rendition's
    function instead, and the mixin methods the getters call are shadowed on the
    model classes."""
    import models_control
    from inventarios.models import Cliente, Compra, Venta
    from models_control_django import figure

    method_type = type(models_control.venta_property._get_total)
    saved = use_implementation.__dict__.setdefault("saved", {})
    for model in (Venta, Compra, Cliente):
        for name, value in saved.pop(model, {}).items():
            if value is None:
                delattr(model, name)
            else:
                setattr(model, name, value)
        if who == "module":
            continue
        impl = modules[who]
        restore = saved[model] = {}
        for base in model.__mro__:
            if getattr(base, "__module__", None) != "models_control":
                continue
            for name, value in list(vars(base).items()):
                if type(value) is method_type:
                    restore[name] = vars(model).get(name)
                    setattr(model, name, getattr(getattr(impl, base.__name__), name))
        for name, value in list(vars(model).items()):
            if isinstance(value, property) and type(value.fget) is method_type:
                cls, meth = value.fget.__qualname__.split(".")
                restore[name] = value
                setattr(model, name, property(getattr(getattr(impl, cls), meth)))
            elif isinstance(value, figure) and type(value.method) is method_type:
                cls, meth = value.method.__qualname__.split(".")
                restore[name] = value
                swapped = figure(getattr(getattr(impl, cls), meth), *value.declared)
                swapped.__set_name__(model, name)
                setattr(model, name, swapped)
            elif isinstance(value, functools.cached_property) and type(value.func) is method_type:
                cls, meth = value.func.__qualname__.split(".")
                restore[name] = value
                swapped = functools.cached_property(getattr(getattr(impl, cls), meth))
                swapped.__set_name__(model, name)
                setattr(model, name, swapped)
        # Nothing of the module may be left for a getter to reach.
        for name in dir(model):
            value = inspect.getattr_static(model, name)
            if isinstance(value, property):
                value = value.fget
            elif isinstance(value, figure):
                value = value.method
            elif isinstance(value, functools.cached_property):
                value = value.func
            if type(value) is method_type:
                sys.exit("bench: %s.%s still computes with the module" % (model.__name__, name))


def run_shop(args):
    modules = load(args.build)
    db = setup_shop()
    try:
        from django.db import connection
        from django.test.utils import CaptureQueriesContext
        from inventarios.figures import CLIENT, PURCHASE, SALE
        from inventarios.models import Cliente, Compra, Venta

        # The example caches each figure on its instance, so every page (and every
        # implementation) gets instances fetched anew, as a request does; the fetch
        # itself is left out of the timings.
        pages = [
            ("sales", Venta, SALE),
            ("purchases", Compra, PURCHASE),
            ("clients", Cliente, CLIENT),
        ]

        def fresh(model):
            return list(model.objects.all())

        def page(objs, figures):
            return [getattr(o, f.name) for o in objs for f in figures]

        errors = []
        seen = {}
        for who in WHO:
            use_implementation(modules, who)
            seen[who] = [
                [(type(v).__name__, repr(v)) for v in page(fresh(model), figs)] for _, model, figs in pages
            ]
        use_implementation(modules, "module")
        for (name, model, figs), m, p, c in zip(pages, seen["module"], seen["python"], seen["cython"]):
            objs = fresh(model)
            labels = ["%s.%s" % (o, f.name) for o in objs for f in figs]
            for label, a, b, d in zip(labels, m, p, c):
                if not a == b == d:
                    errors.append("%s %s: module %s, python %s, cython %s" % (name, label, a, b, d))
        if errors:
            for e in errors:
                print("bench: ERROR shop figure differs: " + e)
            return 1

        clock = time.thread_time_ns
        counts, in_sql = {}, {}
        for name, model, figs in pages:
            objs = fresh(model)
            with CaptureQueriesContext(connection) as q:
                page(objs, figs)
            objs = fresh(model)
            counts[name] = (len(objs) * len(figs), len(q.captured_queries))
            # The share of the page spent running the statements (the module computing),
            # measured apart from the timed passes since the wrapper costs time too.
            spent = [0]

            def timed(execute, sql, params, many, context):
                t0 = clock()
                try:
                    return execute(sql, params, many, context)
                finally:
                    spent[0] += clock() - t0

            with connection.execute_wrapper(timed):
                t0 = clock()
                page(objs, figs)
                in_sql[name] = (spent[0], clock() - t0)

        passes = args.passes or (2 if args.quick else 15)
        best = {(name, who): float("inf") for name, _, _ in pages for who in WHO}
        for _ in range(passes):
            for who in WHO:
                use_implementation(modules, who)
                for name, model, figs in pages:
                    objs = fresh(model)
                    t0 = clock()
                    page(objs, figs)
                    best[name, who] = min(best[name, who], clock() - t0)
        use_implementation(modules, "module")

        print(
            "bench: the sample shop on SQLite, every figure of each page (getter calls, nested"
            " figures included), %d passes, CPU time of this thread, Python %s" % (passes, sys.version.split()[0])
        )
        head = "%-10s %8s %8s %7s %11s %11s %11s %7s %7s" % (
            "page", "figures", "queries", "execute", "module ms", "python ms", "cython ms", "mod/py", "mod/cy")
        print(head)
        print("-" * len(head))
        total = [0.0, 0.0, 0.0]
        for name, _, _ in pages:
            m, p, c = (best[name, who] / 1e6 for who in WHO)
            total = [total[0] + m, total[1] + p, total[2] + c]
            share = "%d%%" % round(100 * in_sql[name][0] / in_sql[name][1])
            print(
                "%-10s %8d %8d %7s %11.3f %11.3f %11.3f %7.2f %7.2f"
                % (name, *counts[name], share, m, p, c, m / p, m / c)
            )
        m, p, c = total
        figs = sum(v[0] for v in counts.values())
        queries = sum(v[1] for v in counts.values())
        share = "%d%%" % round(100 * sum(v[0] for v in in_sql.values()) / sum(v[1] for v in in_sql.values()))
        print(
            "%-10s %8d %8d %7s %11.3f %11.3f %11.3f %7.2f %7.2f"
            % ("shop", figs, queries, share, m, p, c, m / p, m / c)
        )
        print(
            "bench: \"execute\" is the share of the module's page time spent inside the database"
            " driver's execute calls; the rest is Django building queries and rows, and the figures'"
            " own steps"
        )
        print("bench: shop module/python %.2f; module/cython %.2f" % (m / p, m / c))
        return 0
    finally:
        os.remove(db)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the Cython build directory")
    mode = parser.add_mutually_exclusive_group()
    parser.add_argument("--quick", action="store_true", help="few passes; every case still checked (CI)")
    mode.add_argument("--callgrind", action="store_true", help="instructions per call under callgrind")
    mode.add_argument("--shop", action="store_true", help="every figure of the sample shop on SQLite")
    mode.add_argument("--callgrind-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--hosts", choices=("slots", "plain", "models", "all"), default="all",
                        help="which hosts the cases run on (default all, each with its own table)")
    parser.add_argument("--passes", type=int, help="timing passes (default 30; quick 3; shop 15)")
    parser.add_argument("--rounds", type=int, help="rounds through all the cases that share the passes (default 3; quick 1)")
    parser.add_argument("--only", action="append", help="cases whose name contains this text (repeatable)")
    parser.add_argument("--against", help="another build's library file, timed in the same passes (module/against)")
    args = parser.parse_args()
    if args.callgrind_child:
        return callgrind_child(args)
    if args.callgrind:
        return run_callgrind(args)
    if args.shop:
        return run_shop(args)
    return run_timing(args)


if __name__ == "__main__":
    sys.exit(main())
