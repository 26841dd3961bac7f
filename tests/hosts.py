"""Small host objects that record what the module does with them.

They stand in for Django's connection, cursors, managers and query sets where the
order of operations, re-reads or the number of queries is the point of a test.
"""

import contextlib

import models_control


class Log(list):
    """The shared journal of one test: every recorded event is appended here."""


class Obj:
    """An instance whose attribute reads are journalled; values may be callables run per read."""

    def __init__(self, log, label, **attrs):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_attrs", attrs)

    def __getattr__(self, name):
        attrs = object.__getattribute__(self, "_attrs")
        if name not in attrs:
            raise AttributeError(name)
        self._log.append(("get", self._label, name))
        value = attrs[name]
        return value() if isinstance(value, Computed) else value


class Computed:
    """An attribute value computed at each read (e.g. a host property)."""

    def __init__(self, fn):
        self.fn = fn

    def __call__(self):
        return self.fn()


class Special:
    """A class attribute that journals when the with statement looks it up on the type."""

    def __init__(self, name):
        self.name = name

    def __get__(self, obj, objtype=None):
        obj._log.append(("lookup", self.name))
        return getattr(obj, "_" + self.name.strip("_"))


class FakeCursorContext:
    """What connection.cursor() returns: a context manager yielding a FakeCursor."""

    __enter__ = Special("__enter__")
    __exit__ = Special("__exit__")

    def __init__(self, log, row=None, error=None, suppress=False):
        self._log = log
        self.cursor = FakeCursor(log, row, error)
        self.suppress = suppress

    def _enter(self):
        self._log.append(("enter",))
        return self.cursor

    def _exit(self, exc_type, exc, tb):
        self._log.append(("exit", exc_type, exc, tb))
        return self.suppress


class FakeCursor:
    def __init__(self, log, row, error):
        self._log = log
        self.row = row
        self.error = error

    def execute(self, *args):
        self._log.append(("execute",) + args)
        if self.error is not None:
            raise self.error

    def fetchone(self):
        self._log.append(("fetchone",))
        return self.row


class FakeConnection:
    def __init__(self, log, **context):
        self._log = log
        self.context = context
        self.contexts = []

    def cursor(self):
        self._log.append(("cursor",))
        ctx = FakeCursorContext(self._log, **self.context)
        self.contexts.append(ctx)
        return ctx


class FakeQuerySet:
    """A query set over given rows; truth, indexing, iteration, count and aggregate are journalled."""

    def __init__(self, log, label, rows, aggregates=None):
        self._log = log
        self.label = label
        self.rows = list(rows)
        self.aggregates = aggregates or {}

    def __bool__(self):
        self._log.append(("bool", self.label))
        return bool(self.rows)

    def __getitem__(self, i):
        self._log.append(("getitem", self.label, i))
        return self.rows[i]

    def __iter__(self):
        self._log.append(("iter", self.label))
        return iter(self.rows)

    def count(self):
        self._log.append(("count", self.label))
        return len(self.rows)

    def aggregate(self, *args, **kwargs):
        self._log.append(("aggregate", self.label, args, kwargs))
        return {k: self.aggregates.get(k) for k in kwargs}


class FakeManager:
    def __init__(self, log, label, rows=(), aggregates=None, error=None):
        self._log = log
        self.label = label
        self.rows = rows
        self.aggregates = aggregates
        self.error = error

    def _queryset(self):
        if self.error is not None:
            raise self.error
        return FakeQuerySet(self._log, self.label, self.rows, self.aggregates)

    def filter(self, *args, **kwargs):
        self._log.append(("filter", self.label, args, kwargs))
        return self._queryset()

    def all(self):
        self._log.append(("all", self.label))
        return self._queryset()


class FakeModel:
    """A host model class: `objects` is a FakeManager; further class attributes as given."""

    def __init__(self, log, label, rows=(), aggregates=None, error=None, **attrs):
        self.objects = FakeManager(log, label, rows, aggregates, error)
        for k, v in attrs.items():
            setattr(self, k, v)


@contextlib.contextmanager
def module_global(name, value):
    """Rebinds a module-level name of models_control for the duration of a block."""
    namespace = vars(models_control)
    missing = object()
    old = namespace.get(name, missing)
    if value is missing:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        yield
    finally:
        if old is missing:
            namespace.pop(name, None)
        else:
            namespace[name] = old


MISSING = object()


@contextlib.contextmanager
def without_global(name):
    namespace = vars(models_control)
    after = list(namespace)[list(namespace).index(name) + 1:]
    old = namespace.pop(name)
    try:
        yield
    finally:
        # Back in its place: the namespace test checks the order, whichever test ran before it.
        namespace[name] = old
        for key in after:
            if key in namespace:
                namespace[key] = namespace.pop(key)


class RecordingDecimalModule:
    """Stands in for the `decimal` module: journals each lookup of `Decimal` and each conversion."""

    def __init__(self, log):
        import decimal

        self._log = log
        self._real = decimal.Decimal

    @property
    def Decimal(self):
        self._log.append(("decimal.Decimal",))
        real = self._real
        log = self._log

        def convert(value):
            log.append(("Decimal()", value))
            return real(value)

        return convert


class RecordingRow:
    """A fetched row that journals each read of an item."""

    def __init__(self, log, first):
        self.log = log
        self.first = first

    def __getitem__(self, i):
        self.log.append(("row", i))
        return self.first


def conf(log, symbol="Bs "):
    """The host's Conf, journalling each call of simbol."""

    def simbol(*args):
        log.append(("simbol",) + args)
        return symbol

    return Obj(log, "Conf", simbol=simbol)


def recording_intcomma(log):
    """Django's intcomma, journalling each call."""
    from django.contrib.humanize.templatetags.humanize import intcomma

    def grouped(value):
        log.append(("intcomma", value))
        return intcomma(value)

    return grouped


def python_error(expression):
    """The error Python itself gives for the same operation."""
    try:
        expression()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("no error")

