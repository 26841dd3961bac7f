"""Recording hosts: a case's host objects wrapped so that every attribute read,
call, item read, truth test, iteration and context-manager step is written to a
log. The benchmark runs each case this way under the module and both renditions
and requires the three logs to be equal: the peers then do the same host
operations in the same order, not merely reach the same results.

Numbers, texts, None and booleans pass unwrapped: the figures compute with them.
"""

from decimal import Decimal

PLAIN = (Decimal, int, float, str, bool, type(None))


def wrap(value, name, log):
    if isinstance(value, PLAIN):
        return value
    return Recorder(value, name, log)


def unwrap(value):
    return object.__getattribute__(value, "_target") if type(value) is Recorder else value


def shown(value):
    return object.__getattribute__(value, "_name") if type(value) is Recorder else repr(value)


def _call_text(name, args, kwargs):
    parts = [shown(a) for a in args] + ["%s=%s" % (k, shown(v)) for k, v in kwargs.items()]
    return "%s(%s)" % (name, ", ".join(parts))


def _special(target, name):
    """The special method as the interpreter finds it: on the type, bound if it binds."""
    found = getattr(type(target), name)
    get = getattr(type(found), "__get__", None)
    return get(found, target, type(target)) if get is not None else found


class Recorder:
    __slots__ = ("_target", "_name", "_log")

    def __init__(self, target, name, log):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_log", log)

    def _parts(self):
        g = object.__getattribute__
        return g(self, "_target"), g(self, "_name"), g(self, "_log")

    def __getattr__(self, attr):
        target, name, log = self._parts()
        log.append("%s.%s" % (name, attr))
        return wrap(getattr(target, attr), "%s.%s" % (name, attr), log)

    def __call__(self, *args, **kwargs):
        target, name, log = self._parts()
        text = _call_text(name, args, kwargs)
        log.append(text)
        result = target(*[unwrap(a) for a in args], **{k: unwrap(v) for k, v in kwargs.items()})
        return wrap(result, text, log)

    def __getitem__(self, key):
        target, name, log = self._parts()
        text = "%s[%r]" % (name, key)
        log.append(text)
        return wrap(target[key], text, log)

    def __bool__(self):
        target, name, log = self._parts()
        log.append("bool(%s)" % name)
        return bool(target)

    def __iter__(self):
        target, name, log = self._parts()
        log.append("iter(%s)" % name)
        for i, item in enumerate(target):
            log.append("next(%s)" % name)
            yield wrap(item, "%s<%d>" % (name, i), log)
        log.append("end(%s)" % name)

    def __invert__(self):
        target, name, log = self._parts()
        log.append("~%s" % name)
        return wrap(~target, "~%s" % name, log)

    def __enter__(self):
        target, name, log = self._parts()
        log.append("%s.__enter__()" % name)
        return wrap(_special(target, "__enter__")(), "%s.__enter__()" % name, log)

    def __exit__(self, *exc):
        target, name, log = self._parts()
        log.append("%s.__exit__%r" % (name, exc))
        return _special(target, "__exit__")(*exc)


def record(case, parameters, log):
    """The case's arguments and module-level names, wrapped to write to log."""
    args = tuple(wrap(a, p, log) for a, p in zip(case.args, parameters))
    names = {k: (v if v is None else wrap(v, k, log)) for k, v in case.names.items()}
    return args, names
