"""A key that is text never changes what the raw queries select or do, on either database."""

from decimal import Decimal as D
from types import SimpleNamespace

import pytest
from django.db import DatabaseError, connection, transaction

import models_control as mc

vp, cp = mc.venta_property, mc.compra_property

KEYS = [
    "1 OR 1=1",
    "1; DROP TABLE inventarios_detalleventa",
    "1; DELETE FROM inventarios_detallecompra",
    "'",
    "1' OR '1'='1",
    "1) OR (1=1",
    "x" * 100_000,
    "1" * 5_000,
]

# Every method whose figure comes from a raw SQL statement.
RAW = [vp._get_total, vp._get_total_nota, vp._get_exento, vp._get_stotal_sd, vp._get_stotal_cd,
       vp._get_stotal_base_imp, vp._get_no_gravadas, vp._get_iva, cp._get_total_mc]

TABLES = ["inventarios_detalleventa", "inventarios_detallecompra", "inventarios_venta", "inventarios_compra"]


def host(key):
    # Plain figures, so that the guards pass and each statement runs with the key.
    return SimpleNamespace(id=key, total_sd=D("100.00"), total_cd_sin_ret=D("100.00"), iva=D("12.00"),
                           no_gravadas=D("0.00"))


def snapshot():
    with connection.cursor() as cursor:
        rows = {}
        for table in TABLES:
            cursor.execute(f"SELECT * FROM {table} ORDER BY id")
            rows[table] = cursor.fetchall()
    return rows


@pytest.fixture
def shop(db):
    from inventarios import sample

    sample.load()
    return snapshot()


@pytest.mark.parametrize("method", RAW, ids=lambda m: m.__qualname__)
def test_text_keys_select_nothing_and_change_nothing(shop, on_postgres, method):
    assert all(shop[t] for t in TABLES), "the sample must have rows in every table"
    # an integer key no row has: what "nothing selected" gives
    expected = method(host(-1))
    # some real key selects something, so the comparison means something
    from inventarios.models import Compra, Venta

    model = Compra if method is cp._get_total_mc else Venta
    assert any(method(host(k)) != expected for k in model.objects.values_list("id", flat=True))
    for key in KEYS:
        try:
            with transaction.atomic():
                assert method(host(key)) == expected, key[:40]
        except DatabaseError:
            # PostgreSQL refuses to compare an integer column with such a text
            assert on_postgres, key[:40]
    assert snapshot() == shop
