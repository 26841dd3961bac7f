"""The README's host example, run as written: its INSTALLED_APPS and its
models.py become a fresh project (in a process of its own, so that its
"inventarios" app is the README's and not the example's), which must pass
manage.py check, get its tables from migrate, and compute every figure."""

import json
import os
import re
import subprocess
import sys
import textwrap
from decimal import Decimal as D
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"

RUN = """
import io, json
from decimal import Decimal as D

import django
django.setup()
from django.core.management import call_command
from django.core.management.base import SystemCheckError


def check(**options):
    out = io.StringIO()
    try:
        call_command("check", stdout=out, stderr=out, **options)
    except SystemCheckError as e:
        return str(e)
    return out.getvalue()


report = {"check": check()}
call_command("migrate", run_syncdb=True, verbosity=0)
report["no company"] = check(databases=["default"])
from inventarios.models import Cliente, DetallePago, DetalleVenta, Empresa, Tipo_Pago, Venta

Empresa.objects.create()
report["database"] = check(databases=["default"])
Tipo_Pago.objects.create(moneda_cambio=True, decimales=2)
sale = Venta.objects.create(cedula="V-1", desc=D("2.00"))
DetalleVenta.objects.create(venta=sale, precio=D("10.00"), cantidad=D("3"), subtotal_mc=D("0.8219"))
DetalleVenta.objects.create(venta=sale, precio=D("5.00"), cantidad=D("1"), subtotal_mc=D("0.1370"))
DetallePago.objects.create(venta=sale, monto=D("14.60"), monto_moneda_cambio=D("0.40"), pagovariante_mc=D("0.00"))
client = Cliente.objects.create(cedula="V-1")

sale = Venta.objects.get(pk=sale.pk)
names = ["total_sd", "total_cd_sin_ret", "total_cd", "total_mc", "pagado_mc", "resta", "resta_f", "deuda"]
report["sale"] = {name: str(getattr(sale, name)) for name in names}
report["client"] = str(Cliente.objects.get(pk=client.pk).deuda)
# cached: a new payment shows once the figure is dropped
DetallePago.objects.create(venta=sale, monto=D("0"), monto_moneda_cambio=D("0.10"))
kept = str(sale.pagado_mc)
del sale.pagado_mc
report["cache"] = [kept, str(sale.pagado_mc), "pagado_mc" in vars(sale)]
print(json.dumps(report))
"""


def readme_blocks():
    section = README.read_text().split("\n## Host models\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


GUIDE = README.parent / "docs" / "guide.md"

MANAGE = """
import os, sys
from django.core.management import execute_from_command_line
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "settings")
execute_from_command_line(sys.argv)
"""


def project(tmp_path):
    """The README's project in tmp_path: its settings and its models.py."""
    settings_block, models_block = readme_blocks()[:2]
    assert "..." not in models_block  # nothing the example needs is left out
    app = tmp_path / "inventarios"
    app.mkdir()
    (app / "__init__.py").write_text("")
    (app / "models.py").write_text(models_block)
    (tmp_path / "settings.py").write_text(settings_block + textwrap.dedent(f"""
        SECRET_KEY = "readme-example"
        DATABASES = {{"default": {{"ENGINE": "django.db.backends.sqlite3", "NAME": {str(tmp_path / "db.sqlite3")!r}}}}}
        DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
        USE_TZ = True
    """))
    paths = [str(tmp_path)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), DJANGO_SETTINGS_MODULE="settings")


def test_the_readme_host_example_runs_as_written(tmp_path):
    env = project(tmp_path)
    (tmp_path / "run.py").write_text(RUN)
    done = subprocess.run([sys.executable, "run.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)

    assert report["check"].startswith("System check identified no issues")
    assert "models_control.E021" in report["no company"] and "IndexError" in report["no company"]
    assert report["database"].startswith("System check identified no issues")
    # 10 x 3 + 5, less the discount; lines' exchange subtotals rounded to 2 places, then summed;
    # plain regime: the local total less the payments; the exchange balance total_mc - pagado_mc
    # (SQLite sums in floats: pagado_mc comes back as 0.400000000000000)
    sale = report["sale"]
    assert sale.pop("resta_f") == "Bs 18,40 (USD 0.56)"
    assert {k: D(v) for k, v in sale.items()} == {
        "total_sd": 35, "total_cd_sin_ret": D("33.00"), "total_cd": D("33.00"), "total_mc": D("0.96"),
        "pagado_mc": D("0.40"), "resta": D("18.40"), "deuda": D("18.40")}
    assert D(report["client"]) == D("18.40")
    kept, fresh, cached = report["cache"]
    assert (D(kept), D(fresh), cached) == (D("0.40"), D("0.50"), True)


def test_manage_py_test_runs_on_the_fresh_test_database(tmp_path):
    """Django's test runner checks the test database it has just migrated, with
    no company row yet: the project's tests run, and make the row themselves
    as the guide shows."""
    env = project(tmp_path)
    section = GUIDE.read_text().split("\n## Tests: the company row\n", 1)[1].split("\n## ", 1)[0]
    (tests,) = re.findall(r"```python\n(.*?)```", section, re.S)
    (tmp_path / "inventarios" / "tests.py").write_text(tests)
    (tmp_path / "manage.py").write_text(MANAGE)
    # migrations, as a project has them: the test database is made by migrate
    made = subprocess.run([sys.executable, "manage.py", "makemigrations", "inventarios", "-v0"], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    done = subprocess.run([sys.executable, "manage.py", "test", "-v", "2"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "System check identified no issues" in done.stderr + done.stdout
    assert re.search(r"^Ran 1 test in .*\n\nOK$", done.stderr, re.M), done.stderr
    # a real database without the row is still reported
    assert subprocess.run([sys.executable, "manage.py", "migrate", "-v0"], cwd=tmp_path, env=env,
                          timeout=120).returncode == 0
    real = subprocess.run([sys.executable, "manage.py", "check", "--database", "default"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert real.returncode == 1 and "models_control.E021" in real.stderr, real.stderr
