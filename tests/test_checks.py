"""The companion's system checks: each mistake of the host wiring, made once on a
small shop that is otherwise complete, gives exactly its message; the example
passes clean."""

import os
import subprocess
import sys
from functools import cached_property
from pathlib import Path

import pytest
from django.core import checks
from django.db import connection
from django.test.utils import isolate_apps

from check_shops import DROP, build
from inventarios.conf import Conf
from models_control import compra_property, venta_func, venta_property
from models_control_django import checks as mcchecks
from models_control_django import figure

EXAMPLE = Path(__file__).resolve().parent.parent / "example"


@pytest.fixture
def registry():
    with isolate_apps("inventarios", "shop_checks") as apps:
        yield apps


def run(registry):
    return mcchecks.figure_messages(registry.get_models())


class ConfWithout:
    """A Conf lacking valor_cambio_mc."""

    simbol = staticmethod(lambda _="": "Bs ")
    decimales_mc = staticmethod(lambda _="": 2)
    valor_cobro_mc = staticmethod(lambda _="": 1)


def pagado_mc_plain(self):
    return self._get_pagado_mc(self.__class__.pagos.rel.related_model)


@cached_property
def resta_cached(self):
    return self._get_resta(Conf, None, None)


def test_a_complete_shop_passes_clean(registry):
    build()
    assert run(registry) == []


# (what is changed, the one id expected, texts of its message, texts of its hint)
MISTAKES = {
    "wrong app label": (
        dict(label="shop_checks"), "models_control.E010",
        ["'inventarios_detalleventa'", "no installed model has that table", "total_sd (venta_property._get_total)"],
        ["label is 'inventarios'", "Meta.db_table = 'inventarios_detalleventa'", "#the-inventarios-app-label"]),
    "a line column missing": (
        dict(DetalleVenta={"exento_iva": DROP}), "models_control.E011",
        ["has the table 'inventarios_detalleventa' but no column 'exento_iva'", "exento (venta_property._get_exento)"],
        ["'precio', 'cantidad'"]),
    "misnamed figure": (
        dict(Venta={"pagado_mc": DROP, "pagado_mcc": figure(venta_property._get_pagado_mc, "inventarios.DetallePago")}),
        "models_control.E001",
        ["Venta has no attribute 'pagado_mc'", "resta (venta_property._get_resta)", "resta_f (venta_property._get_resta_f)"],
        ["Venta.pagado_mcc computes venta_property._get_pagado_mc", "rename it to 'pagado_mc'", "#the-host-contract"]),
    "missing figure": (
        dict(Venta={"no_gravadas": DROP}), "models_control.E001",
        ["Venta has no attribute 'no_gravadas'", "the figure stotal_base_imp (venta_property._get_stotal_base_imp) reads"],
        ["no_gravadas = figure(venta_property._get_no_gravadas, ...)"]),
    "missing figure read through a cached_property getter": (
        dict(Venta={"pagado_mc": DROP, "resta": resta_cached}),
        "models_control.E001", ["no attribute 'pagado_mc'", "resta (venta_property._get_resta)"], []),
    "wrong model: DetallePago where Venta is expected": (
        dict(Venta={"anulada": figure(venta_func._mm, "inventarios.DetallePago")}), "models_control.E005",
        ["Venta.anulada passes inventarios.DetallePago as Venta", "venta_func._mm uses its 'factura_anulada'"],
        ["Venta is the sale model"]),
    "wrong model: purchase payments for a sale": (
        dict(Venta={"pagado": figure(venta_property._get_pagado, "inventarios.DetallePagoCompra")}),
        "models_control.E005", ["passes inventarios.DetallePagoCompra as DetallePago", "'venta_id'"],
        ["DetallePago is the sale-payment model"]),
    "a field missing on an argument model": (
        dict(DetallePago={"pagovariante_mc": DROP, "pagado_mc": property(lambda self: self.monto_moneda_cambio)}),
        "models_control.E005", ["venta_property._get_pagado_mc uses its 'pagovariante_mc'"], []),
    "a row attribute missing on the sale model a client sums": (
        dict(Venta={"deuda": DROP}), "models_control.E005",
        ["Cliente.deuda passes inventarios.Venta as Venta", "'deuda'"], []),
    "Conf lacking a callable": (
        dict(conf=ConfWithout), "models_control.E006",
        ["ConfWithout has no callable 'valor_cambio_mc'", "Venta.resta (venta_property._get_resta)",
         "Venta.resta_mc (venta_property._get_resta_mc)", "Venta.resta_f (venta_property._get_resta_f)"],
        ["at the start of every balance", "#the-conf-callables"]),
    "Empresa lacking a field": (
        dict(Empresa={"monto_equivalente_venta": DROP}), "models_control.E007",
        ["inventarios.Empresa is passed as Empresa and has no 'monto_equivalente_venta'", "resta_f"],
        ["#empresa-the-company"]),
    "a lazy reference with a wrong app label": (
        dict(Venta={"total_mc": figure(venta_property._get_total_mc, "inventario.Tipo_Pago", "inventarios.DetalleVenta")}),
        "models_control.E002", ["Venta.total_mc names Tipo_Pago as 'inventario.Tipo_Pago', which is no installed model"],
        ["Did you mean 'inventarios.Tipo_Pago'?"]),
    "too few arguments": (
        dict(Venta={"resta": figure(venta_property._get_resta, "inventarios.Empresa", "inventarios.DetallePago")}),
        "models_control.E003", ["gives venta_property._get_resta 2 arguments; it takes 3: Conf, Empresa, DetallePago"],
        ["figure(venta_property._get_resta, Conf, Empresa, DetallePago)"]),
    "Conf where the company model is expected": (
        dict(Venta={"resta": figure(venta_property._get_resta, Conf, Conf, "inventarios.DetallePago")}),
        "models_control.E004", ["passes Conf as Empresa, which is not a model class"], ["in the order Conf, Empresa, DetallePago"]),
    "a method of another mixin": (
        dict(Venta={"total_mc": figure(compra_property._get_total_mc)}), "models_control.E008",
        ["Venta.total_mc computes compra_property._get_total_mc", "does not derive from compra_property"],
        ["Use venta_property._get_total_mc"]),
    "plain property wiring": (
        dict(Venta={"pagado_mc": property(pagado_mc_plain)}), "models_control.W001",
        ["Venta.pagado_mc is a plain property over venta_property._get_pagado_mc", "runs its queries at every read"],
        ["pagado_mc = figure(venta_property._get_pagado_mc, ...)", "#declared-figures"]),
}


@pytest.mark.parametrize("mistake", list(MISTAKES))
def test_each_mistake_gives_its_message(registry, mistake):
    changes, expected, in_message, in_hint = MISTAKES[mistake]
    build(**changes)
    messages = run(registry)
    assert {m.id for m in messages} == {expected}, [str(m) for m in messages]
    message = messages[0]
    assert all(text in message.msg for text in in_message), message.msg
    assert all(text in message.hint for text in in_hint), message.hint
    assert "docs/reference.md#" in message.hint
    assert message.level == (checks.WARNING if expected.startswith("models_control.W") else checks.ERROR)


def test_a_missing_attribute_is_one_error_per_attribute_naming_every_reader(registry):
    build(Venta={"tasa": DROP, "iva": DROP})
    by_attribute = {m.msg.split("'")[1]: m.msg for m in run(registry)}
    assert set(by_attribute) == {"tasa", "iva"}
    for reader in ["resta", "resta_mc", "resta_f"]:
        assert f" {reader} (" in by_attribute["tasa"]
    for reader in ["stotal_sd", "stotal_cd", "stotal_base_imp", "monto_iva"]:
        assert f" {reader} (" in by_attribute["iva"]


def test_the_table_rule_is_met_by_db_table_too(registry):
    build(label="shop_checks", meta={"DetalleVenta": {"db_table": "inventarios_detalleventa"}})
    messages = run(registry)
    assert [m.id for m in messages] == ["models_control.E010"]
    assert "'inventarios_detallecompra'" in messages[0].msg and "DetalleCompra" in messages[0].hint


def test_cached_getters_and_aliases_are_not_plain_wiring(registry):
    build(Venta={"pagado_mc": cached_property(pagado_mc_plain), "total_cd": property(lambda self: self.total_cd_sin_ret)})
    assert run(registry) == []


def test_registered_checks_flag_the_plain_wiring_of_the_tests_and_nothing_else():
    import plain_wiring

    # no database: from Django 6.1 a tag given selects the database checks too, on every alias
    messages = checks.run_checks(tags=[mcchecks.TAG], databases=[])
    flagged = {(m.obj, m.msg.split(" ")[0].split(".")[1]) for m in messages}
    assert {m.id for m in messages} == {"models_control.W001"}
    expected = {(model, name) for model in (plain_wiring.PlainVenta, plain_wiring.PlainCompra, plain_wiring.PlainCliente)
                for name, value in vars(model).items() if isinstance(value, property)}
    # the sale's aliases of other figures run no method of their own
    expected -= {(plain_wiring.PlainVenta, name) for name in ("total_cd", "deuda", "deuda_mc")}
    assert flagged == expected


# --- with a database -----------------------------------------------------------


@pytest.fixture
def example_models():
    from django.apps import apps

    import plain_wiring  # noqa: F401  its proxies are models of the app too, whichever test ran first

    return list(apps.get_app_config("inventarios").get_models())


def database_messages(models):
    return mcchecks.database_messages(models, ["default"])


def test_database_without_a_company_row(db, example_models):
    from inventarios.models import Empresa

    messages = database_messages(example_models)
    assert [m.id for m in messages] == ["models_control.E021"]
    assert "The company table 'inventarios_empresa' (inventarios.Empresa) of database 'default' has no row" \
        in messages[0].msg and "IndexError" in messages[0].msg
    Empresa.objects.create(nombre="Shop")
    assert database_messages(example_models) == []


@pytest.mark.parametrize("statement, expected", [
    ("ALTER TABLE inventarios_detallecompra RENAME TO away",
     "Database 'default' has no table 'inventarios_detallecompra', which the raw SQL of "
     "Compra.total_mc (compra_property._get_total_mc)"),
    ("ALTER TABLE inventarios_detalleventa DROP COLUMN cantidad_nota",
     "The table 'inventarios_detalleventa' of database 'default' has no column 'cantidad_nota', which the raw SQL "
     "of Venta.total_sd_nota (venta_property._get_total_nota)"),
])
def test_database_tables_and_columns(db, example_models, statement, expected):
    from inventarios.models import Empresa

    Empresa.objects.create(nombre="Shop")
    with connection.cursor() as cursor:
        cursor.execute(statement)  # undone with the test's transaction
    messages = database_messages(example_models)
    assert [m.id for m in messages] == ["models_control.E020"]
    assert expected in messages[0].msg
    assert "_get_total)" not in messages[0].msg  # only the figures that read what is missing


def test_database_checks_wait_for_pending_migrations(db, example_models):
    from django.db.migrations.recorder import MigrationRecorder

    # migrate runs the database checks before it migrates: an error would stop it
    assert [m.id for m in database_messages(example_models)] == ["models_control.E021"]
    MigrationRecorder(connection).record_unapplied("sessions", "0001_initial")
    assert database_messages(example_models) == []


def test_database_checks_run_only_with_databases():
    assert mcchecks.check_database(databases=None) == []


# --- manage.py check on the example ------------------------------------------------


def manage(*args, database):
    env = dict(os.environ, MODELS_CONTROL_SQLITE=str(database))
    env.pop("MODELS_CONTROL_DB", None)
    return subprocess.run([sys.executable, "manage.py", *args], cwd=EXAMPLE, env=env,
                          capture_output=True, text=True, timeout=120)


def test_the_example_passes_manage_py_check(tmp_path):
    database = tmp_path / "db.sqlite3"
    done = manage("check", database=database)
    assert done.returncode == 0 and "System check identified no issues" in done.stdout, done.stderr
    assert manage("migrate", "-v0", database=database).returncode == 0
    empty = manage("check", "--database", "default", database=database)
    assert empty.returncode == 1 and "models_control.E021" in empty.stderr
    assert manage("load_sample", database=database).returncode == 0
    loaded = manage("check", "--database", "default", database=database)
    assert loaded.returncode == 0 and "System check identified no issues" in loaded.stdout, loaded.stderr
