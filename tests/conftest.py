"""Rows of the example application, built small for each test."""

from decimal import Decimal as D

import pytest
from django.db import connection


@pytest.fixture
def on_postgres():
    return connection.vendor == "postgresql"


@pytest.fixture
def empresa(db):
    from inventarios.models import Empresa

    return Empresa.objects.create(nombre="Test, C.A.")


@pytest.fixture
def make_sale(db):
    """make_sale(lines=[(precio, cantidad, extra...)], **fields) -> a saved Venta with its lines."""
    from inventarios.models import DetalleVenta, Venta

    counter = iter(range(1, 10_000))

    def make(lines=(), **fields):
        fields.setdefault("numero", f"T-{next(counter):04d}")
        sale = Venta.objects.create(**fields)
        for line in lines:
            line = dict(line)
            line.setdefault("producto", "item")
            DetalleVenta.objects.create(venta=sale, **{k: money(v) for k, v in line.items()})
        return sale

    return make


def money(value):
    """Texts that are numbers become Decimals; anything else is left as given."""
    try:
        return D(value) if isinstance(value, str) else value
    except ArithmeticError:
        return value


def as_decimal(value):
    """A database sum as a Decimal: SQLite gives float or int, PostgreSQL gives Decimal."""
    return value if isinstance(value, D) else D(str(value))


@pytest.fixture
def boss(db, django_user_model):
    """A superuser with a password made for this run; tests log in with force_login."""
    import secrets

    return django_user_model.objects.create_superuser("jefe", "jefe@example.invalid", secrets.token_urlsafe(24))


@pytest.fixture
def boss_client(client, boss):
    client.force_login(boss)
    return client


def _hypothesis_profiles():
    import os

    from hypothesis import settings

    # The same examples on every run, so that a CI failure can be reproduced; "long" explores anew.
    settings.register_profile("quick", max_examples=50, derandomize=True)
    settings.register_profile("ci", max_examples=300, derandomize=True)
    settings.register_profile("long", max_examples=5000)
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


_hypothesis_profiles()


# Which tests a small machine's CI leaves to the plain suites (.ci/run): the
# pages, the admin and the companion's checks are Python over the same calls of
# the module that the other files make directly, so the sanitizers and the debug
# interpreter gain nothing from them there; a test with no database proves the
# same on PostgreSQL as on SQLite (its child processes use SQLite).
PAGE_FILES = {"test_admin.py", "test_checks.py", "test_page_queries.py", "test_pages.py", "test_render.py"}
DATABASE_FIXTURES = {"db", "transactional_db", "django_db_reset_sequences", "django_db_serialized_rollback", "live_server"}


def pytest_collection_modifyitems(items):
    for item in items:
        if item.path.name in PAGE_FILES:
            item.add_marker(pytest.mark.pages)
        if DATABASE_FIXTURES & set(getattr(item, "fixturenames", ())) or item.get_closest_marker("django_db"):
            item.add_marker(pytest.mark.database)
