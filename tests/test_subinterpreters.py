"""The module in sub-interpreters: each interpreter that imports it gets a module of
its own, built from that interpreter's imports, and computes the same figures as the
main interpreter.

Each case runs a child process that drives the interpreter's own sub-interpreter API
(``_testcapi``, ``_xxsubinterpreters`` or ``_interpreters``, whichever the version
has). In every interpreter a probe reads every figure of the sample shop through
Django and runs every in-memory case of the benchmark on recording hosts (results
and the logged host operations), and notes whether the module's names are that
interpreter's own objects. The figures must equal those of a plain process.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
EXAMPLE = REPO / "example"
BENCH = REPO / "bench"

pytest.importorskip("_testcapi", reason="the interpreter's test C API is not installed")
if sys.version_info < (3, 13):
    pytest.importorskip("_xxsubinterpreters")
else:
    pytest.importorskip("_interpreters")

# Runs in any interpreter: probe(tag) writes what it found to OUT/<tag>.json.
PROBE = r'''
import importlib.util, json, os, sys

def _bench(name):
    spec = importlib.util.spec_from_file_location("mc_bench_" + name, os.path.join(BENCH, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

def _outcome(f, args):
    try:
        result = f(*args)
    except Exception as e:
        return ["raises", type(e).__name__, str(e)]
    return [type(result).__name__, repr(result)]

def probe(tag, full=True):
    try:
        _probe(tag, full)
    finally:
        probe_close()

def probe_close():
    # 3.10's sqlite3 takes the GIL through PyGILState when a connection with
    # functions (Django registers some) closes, which deadlocks on a thread whose
    # first thread state is another interpreter's: the connection is closed on a
    # thread of this interpreter's own (Django opens it for any thread).
    if sys.version_info < (3, 11):
        import threading
        from django.db import connection
        if connection.connection is not None:
            t = threading.Thread(target=connection.connection.close)
            t.start()
            t.join()
            connection.connection = None  # opened again when next used

def _probe(tag, full):
    if EXAMPLE not in sys.path:
        sys.path.insert(0, EXAMPLE)
    import decimal, inspect
    import django
    django.setup()
    import django.db, django.db.models
    import models_control as mc
    from inventarios import figures
    from inventarios.models import Cliente, Compra, Venta

    found = {"tag": tag}
    found["own"] = {
        "connection": mc.connection is django.db.connection,
        "decimal": mc.decimal is sys.modules["decimal"],
        "Sum": mc.Sum is django.db.models.Sum,
        "Q": mc.Q is django.db.models.Q,
        "classes": all(isinstance(getattr(mc, c), type) for c in
                       ("venta_func", "venta_property", "compra_property", "cliente_property")),
        "globals": mc.venta_property._get_total.__globals__ is vars(mc),
        "in sys.modules": sys.modules["models_control"] is mc,
    }
    found["ids"] = {n: id(getattr(mc, n)) for n in ("connection", "decimal", "Sum", "venta_property")}
    found["ids"]["module"] = id(mc)
    found["names"] = [k for k in vars(mc) if k not in ("__file__", "__loader__", "__spec__", "__package__")]

    shop = found["shop"] = {}
    for model, figs in ((Venta, figures.SALE), (Compra, figures.PURCHASE), (Cliente, figures.CLIENT)):
        for obj in model.objects.order_by("pk"):
            for f in (figs if full else figs[-3:]):
                value = getattr(obj, f.name)
                shop["%s/%s/%s" % (model.__name__, obj.pk, f.name)] = [type(value).__name__, str(value)]

    if full:
        hosts, recording = _bench("hosts"), _bench("recording")
        saved = {n: getattr(mc, n) for n in ("connection", "Sum", "Q", "intcomma", "decimal")}
        cases = found["cases"] = {}
        try:
            for case in hosts.kind_cases("slots", hosts.cases) + hosts.kind_cases("slots", hosts.checks):
                method = getattr(getattr(mc, case.cls), case.method)
                for name, value in case.names.items():
                    setattr(mc, name, value)
                result = _outcome(method, case.args)
                log = []
                args, names = recording.record(case, list(inspect.signature(method).parameters), log)
                names["decimal"] = recording.wrap(decimal, "decimal", log)
                for name, value in names.items():
                    setattr(mc, name, value)
                _outcome(method, args)
                cases[case.name] = [result, log]
                setattr(mc, "decimal", decimal)
        finally:
            for name, value in saved.items():
                setattr(mc, name, value)

    with open(os.path.join(OUT, tag + ".json"), "w") as f:
        json.dump(found, f)
'''

# The child: the probe's source is prepended, then the scenario's own steps.
PRELUDE = r'''
import os, sys, json
EXAMPLE, BENCH, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
os.environ["DJANGO_SETTINGS_MODULE"] = "demo_site.settings"
import _testcapi
# 3.10's _decimal keeps its context template in process-wide statics that a
# sub-interpreter's import replaces: the main thread takes its context first.
import decimal
decimal.getcontext()
SETUP = "EXAMPLE, BENCH, OUT = %r, %r, %r\n" % (EXAMPLE, BENCH, OUT) + open(os.path.join(OUT, "probe.py")).read()
exec(SETUP)

def code(*steps):
    return SETUP + "\n".join(steps)

def legacy(*steps):
    """A new legacy sub-interpreter (the main GIL, single-phase modules allowed) runs
    the steps and is destroyed."""
    assert _testcapi.run_in_subinterp(code(*steps)) == 0, "sub-interpreter failed"

if sys.version_info >= (3, 13):
    import _interpreters
    def create():
        return _interpreters.create("legacy")
    def run(interp, *steps):
        failed = _interpreters.exec(interp, code(*steps))
        assert failed is None, failed
    destroy = _interpreters.destroy
else:
    import _xxsubinterpreters as _interpreters
    def create():
        return _interpreters.create(isolated=False)
    def run(interp, *steps):
        _interpreters.run_string(interp, code(*steps))
    destroy = _interpreters.destroy

ISOLATED_IMPORT = """
try:
    import models_control
except ImportError as e:
    result = "ImportError: %s" % e
else:
    result = "imported"
with open(os.path.join(OUT, "isolated.txt"), "w") as f:
    f.write(result)
"""

def isolated(*steps):
    """An interpreter with its own GIL, which refuses single-phase modules."""
    if sys.version_info >= (3, 13):
        import _testinternalcapi
        config = _interpreters.new_config("isolated")
        _testinternalcapi.run_in_subinterp_with_config(code(*steps), config)
    else:
        _testcapi.run_in_subinterp_with_config(
            code(*steps), use_main_obmalloc=False, allow_fork=False, allow_exec=False, allow_threads=True,
            allow_daemon_threads=False, check_multi_interp_extensions=True, gil=2)  # its own GIL

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
'''

REFERENCE = """
    probe("main")
"""

ISOLATED = pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with their own GIL came in 3.12")


def _shared_decimal():
    # 3.12's _decimal is a single-phase module: a sub-interpreter gets a copy of the
    # first interpreter's namespace, and Django 6's number formatting then fails on
    # those objects with or without this module ("_abc_impl is set to a wrong type").
    import django

    return sys.version_info[:2] == (3, 12) and django.VERSION >= (6, 0)


FIGURES = pytest.mark.skipif(_shared_decimal(), reason="Django 6 cannot format a Decimal in a 3.12 sub-interpreter")

# steps, the probes they run, pairs of probes alive together (distinct objects), pairs of
# probes in one interpreter (the same module).
SCENARIOS = [
    pytest.param("""
        legacy('probe("sub")')
    """, ["sub"], [], [], id="legacy sub-interpreter alone"),
    pytest.param("""
        probe("main")
        legacy('probe("sub")')
        probe("main-again")
    """, ["main", "sub", "main-again"], [("main", "sub")], [("main", "main-again")],
        id="main, then a sub-interpreter"),
    pytest.param("""
        legacy('probe("sub-a")')
        legacy('probe("sub-b")')
        probe("main")
    """, ["sub-a", "sub-b", "main"], [], [], id="two sub-interpreters one after the other, then main"),
    # 3.10's _decimal keeps its state in process-wide statics that each interpreter's
    # import replaces, so two interpreters cannot both compute with it there.
    pytest.param("""
        a, b = create(), create()
        run(a, 'probe("sub-a")')
        run(b, 'probe("sub-b")')
        run(a, 'probe("sub-a-again")')
        destroy(b)
        run(a, 'probe("sub-a-after")')
        destroy(a)
        legacy('probe("sub-c")')
        probe("main")
    """, ["sub-a", "sub-b", "sub-a-again", "sub-a-after", "sub-c", "main"], [("sub-a", "sub-b")],
        [("sub-a", "sub-a-again"), ("sub-a", "sub-a-after")], id="two sub-interpreters alive at once, then main",
        marks=pytest.mark.skipif(sys.version_info < (3, 11), reason="3.10's decimal is one per process")),
    pytest.param("""
        isolated(ISOLATED_IMPORT)
        legacy('probe("sub")')
        probe("main")
    """, ["sub", "main"], [], [], id="isolated attempt, then a legacy import, then main", marks=ISOLATED),
]


@pytest.fixture(scope="module")
def shop_db(tmp_path_factory):
    """The sample shop in an SQLite file that every interpreter of a child reads."""
    path = tmp_path_factory.mktemp("shop") / "shop.sqlite3"
    env = dict(os.environ, MODELS_CONTROL_SQLITE=str(path), DJANGO_SETTINGS_MODULE="demo_site.settings")
    env.pop("MODELS_CONTROL_DB", None)
    for command in (["migrate", "--noinput", "-v0"], ["load_sample"]):
        subprocess.run([sys.executable, "manage.py", *command], cwd=EXAMPLE, env=env, check=True,
                       capture_output=True, timeout=300)
    return path


def run_child(shop_db, out, steps, timeout=600, quarantine=True):
    out.mkdir(exist_ok=True)
    (out / "probe.py").write_text(PROBE)
    script = PRELUDE + textwrap.dedent(steps)
    env = dict(os.environ, MODELS_CONTROL_SQLITE=str(shop_db))
    env.pop("MODELS_CONTROL_DB", None)
    env.pop("DJANGO_SETTINGS_MODULE", None)
    if not quarantine and "ASAN_OPTIONS" in env:
        # under the sanitizers: freed memory goes back at once, so that size tells
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    result = subprocess.run([sys.executable, "-c", script, str(EXAMPLE), str(BENCH), str(out)],
                            env=env, capture_output=True, text=True, timeout=timeout)
    # A sound process exits normally: no abort at exit after what the interpreters did.
    assert result.returncode == 0, result.stderr[-4000:]
    return {p.stem: json.loads(p.read_text()) for p in out.glob("*.json")}


@pytest.fixture(scope="module")
def reference(shop_db, tmp_path_factory):
    found = run_child(shop_db, tmp_path_factory.mktemp("reference"), REFERENCE)["main"]
    assert all(found["own"].values()), found["own"]
    assert len(found["shop"]) > 100 and len(found["cases"]) > 100
    return found


@FIGURES
@pytest.mark.parametrize("steps, tags, together, same", SCENARIOS)
def test_each_interpreter_computes_with_its_own_module(steps, tags, together, same, shop_db, reference, tmp_path):
    found = run_child(shop_db, tmp_path / "out", steps)
    assert sorted(found) == sorted(tags)
    for tag, f in found.items():
        assert f["own"] == dict.fromkeys(reference["own"], True), tag
        assert f["names"] == reference["names"], tag
        assert f["shop"] == reference["shop"], tag
        assert f["cases"] == reference["cases"], tag
    for x, y in together:
        for name in found[x]["ids"]:
            assert found[x]["ids"][name] != found[y]["ids"][name], (x, y, name)
    for x, y in same:
        assert found[x]["ids"] == found[y]["ids"], (x, y)
    if "isolated(" in steps:
        text = (tmp_path / "out" / "isolated.txt").read_text()
        assert text.startswith("ImportError:") and "subinterpreters" in text, text


@ISOLATED
def test_isolated_interpreter_is_refused(shop_db, tmp_path):
    # The refusal leaves the process sound: the main interpreter imports and computes after it.
    run_child(shop_db, tmp_path / "out", """
        isolated(ISOLATED_IMPORT)
        isolated(ISOLATED_IMPORT)
        probe("main", full=False)
    """)
    text = (tmp_path / "out" / "isolated.txt").read_text()
    assert text.startswith("ImportError:") and "subinterpreters" in text, text


# Each cycle's interpreter does the same Django work; only the first also builds and uses
# the module. A module, state or method object kept past its interpreter would keep that
# interpreter's Django with it.
CYCLES = """
    import gc
    with_module = 'probe("cycle", full=False)'
    without = (
        'import sys; sys.path.insert(0, EXAMPLE); import django; django.setup()\\n'
        'from inventarios.models import Venta; [v.pk for v in Venta.objects.all()]\\n'
        'import decimal, django.db.models, django.contrib.humanize.templatetags.humanize\\n'
        'probe_close()')
    growth = {}
    for step in (without, with_module) * 3:
        legacy(step)
    for name, step in (("without", without), ("with", with_module), ("without-again", without)):
        gc.collect()
        before = rss()
        for _ in range(%d):
            legacy(step)
        gc.collect()
        growth[name] = rss() - before
    with open(os.path.join(OUT, "memory.json"), "w") as f:
        json.dump(growth, f)
"""


@FIGURES
def test_many_sub_interpreters_leave_memory_flat(shop_db, tmp_path):
    cycles = 20
    # An interpreter kept with its Django costs megabytes a cycle; the allocator's own
    # growth over the same cycles varies by up to about 2.5 MB (3.14: 1.4 to 2.5 MB
    # over 20 cycles, and none over 60), so the bound sits well between the two.
    bound = cycles * 256 * 1024
    seen = []
    # Resident memory is noisy on a loaded machine: a kept interpreter grows every
    # time, so only growth in three runs in a row fails.
    for attempt in range(3):
        found = run_child(shop_db, tmp_path / f"out{attempt}", CYCLES % cycles, quarantine=False)
        growth = found["memory"]
        # What the interpreter itself keeps per cycle, measured twice around the module's run.
        baseline = max(growth["without"], growth["without-again"])
        seen.append(growth)
        if growth["with"] - baseline < bound:
            break
    else:
        pytest.fail(f"memory grew by more than {bound} bytes in every run: {seen}")


PAGES = r'''
def pages(tag):
    if EXAMPLE not in sys.path:
        sys.path.insert(0, EXAMPLE)
    import django
    django.setup()
    from django.test import Client
    client = Client(SERVER_NAME="localhost")
    try:
        found = {}
        for path in ("/ventas/", "/clientes/"):
            response = client.get(path)
            found[path] = [response.status_code, response.content.count(b"<tr data-id=")]
    finally:
        probe_close()
    with open(os.path.join(OUT, tag + ".json"), "w") as f:
        json.dump(found, f)
'''


@pytest.mark.skipif(sys.version_info < (3, 11), reason="3.10's decimal is one per process")
@pytest.mark.skipif(sys.version_info[:2] == (3, 12), reason=(
    "3.12: the second legacy interpreter's clients page fails in Django's query compiler "
    "(TypeError: _abc_impl is set to a wrong type); not yet traced"))
def test_list_pages_in_two_legacy_sub_interpreters_at_once(shop_db, tmp_path):
    # The lists' totals and "who owes" compare Decimal figures with numbers: the second
    # interpreter's numbers.Number does not know the C Decimal, which registers there once.
    found = run_child(shop_db, tmp_path / "out", "PAGES = %r\nexec(PAGES)\n" % PAGES + textwrap.dedent("""
        a, b = create(), create()
        run(a, PAGES, 'pages("sub-a")')
        run(b, PAGES, 'pages("sub-b")')
        destroy(b)
        destroy(a)
        pages("main")
    """))
    assert sorted(found) == ["main", "sub-a", "sub-b"]
    for tag, pages in found.items():
        assert pages == found["main"], tag
        assert all(status == 200 and rows > 0 for status, rows in pages.values()), (tag, pages)
