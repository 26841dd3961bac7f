"""A connection for bench/rendition.py on the batched pages (scripts/page-time):
the rendition's raw SQL goes through its own `connection` global, which the
batch does not reach (it answers only the module's own raw-SQL block). With
this one there, its cursor takes the current batch's answer for a statement
as the module's block does (models_control_django.batch.raw), and runs
anything else on a real cursor, so that both get the same answers."""

from django.db import connection as django_connection

from models_control_django import batch


class _Cursor:
    __slots__ = ("_real", "_row")

    def __init__(self):
        self._real = None
        self._row = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._real is not None:
            self._real.close()

    def execute(self, sql, params=None):
        self._row = batch.raw(django_connection, sql, params)
        if self._row is None:
            if self._real is None:
                self._real = django_connection.cursor()
            self._real.execute(sql, params)

    def fetchone(self):
        return self._real.fetchone() if self._row is None else self._row


class AnsweringConnection:
    """Stands for django.db.connection in the rendition's namespace."""

    def cursor(self):
        return _Cursor()

    def __getattr__(self, name):
        return getattr(django_connection, name)
