"""Reads of attributes that live in an instance dictionary the interpreter manages itself
(inline values from 3.11, a dictionary made only when asked for), as Django model
instances keep their fields and cached figures. Each case reads request.id,
request.total_sd and request.desc through _get_total_desc before and after a change
that a stale lookup would miss, and expects what Python's own reads give at that
moment, descriptor calls included; the module must not make a dictionary that those
reads would not make."""

import gc
import sys
from decimal import Decimal as D
from functools import cached_property

import pytest

import models_control as mc

vp = mc.venta_property
MANAGED = sys.version_info >= (3, 11)


def outcome(read):
    try:
        return read()
    except Exception as e:  # noqa: BLE001 - the error is the observed value
        return type(e), str(e)


def by_module(host):
    return outcome(lambda: vp._get_total_desc(host))


def by_python(host):
    """The figure's reads and arithmetic, made by the interpreter."""

    def read():
        if host.id != None:  # noqa: E711 - the figure's own guard
            return round(host.total_sd - host.desc, 2)
        return 0

    return outcome(read)


def has_dict(obj):
    """Whether obj's dictionary has been made (its traversal then visits it, else the values)."""
    return any(type(r) is dict for r in gc.get_referents(obj))


class Log(list):
    pass


LOG = Log()


class Deferred:
    """Django's deferred-field descriptor in small: a non-data descriptor of Python code
    that answers from the instance dictionary, which normally answers first."""

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, obj, cls=None):
        if obj is None:
            return self
        LOG.append(("get", self.name))
        return D("6.00") if self.name == "total_sd" else 0


class Plain:
    """Nothing on the class: the attributes are the instance's only."""

    def __init__(self, total_sd=D("1.00")):
        self.id = 1
        self.total_sd = total_sd
        self.desc = 0


class UnderDescriptor:
    """Each field under a non-data descriptor, its value in the instance, as a model's."""

    id = Deferred()
    total_sd = Deferred()
    desc = Deferred()

    def __init__(self, total_sd=D("1.00")):
        self.id = 1
        self.total_sd = total_sd
        self.desc = 0


class UnderClassValue:
    """total_sd also a plain class attribute, which the instance's entry shadows."""

    total_sd = D("8.00")

    def __init__(self, total_sd=D("1.00")):
        self.id = 1
        self.total_sd = total_sd
        self.desc = 0


class Cached:
    """total_sd a cached_property, stored in the instance dictionary once computed."""

    def __init__(self):
        self.id = 1
        self.desc = 0

    @cached_property
    def total_sd(self):
        LOG.append(("computed", "total_sd"))
        return D("2.50")


def own(cls):
    """A class of the case's own with a base of its own, so that changing either touches
    no other case."""
    return type(cls.__name__, (type(cls.__name__ + "Base", (cls,), {}),), {})


def subclass_of(cls):
    return type("Sub" + cls.__name__, (own(cls),), {})


def materialised(obj):
    vars(obj)
    return obj


def many(obj, n=40):
    # More attributes than the type's shared keys hold.
    for i in range(n):
        setattr(obj, "extra_%d" % i, i)
    return obj


class StrKey(str):
    """An equal key of another type: the dictionary stops being one of exact str keys."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def set_key(key, value):
    def change(o):
        o.__dict__[key] = value
        return o

    return change


def replace_dict(**values):
    def change(o):
        o.__dict__ = dict(values)
        return o

    return change


def delete(name):
    def change(o):
        delattr(o, name)
        return o

    return change


def assign(name, value):
    def change(o):
        setattr(o, name, value)
        return o

    return change


def on_class(name, value, base=False):
    def change(o):
        cls = type(o).__mro__[1] if base else type(o)
        setattr(cls, name, value() if callable(value) and not isinstance(value, property) else value)
        return o

    return change


def switch_class(make_other):
    def change(o):
        o.__class__ = make_other()
        return o

    return change


def reordered_class():
    """A class whose instances take the same names in another order."""

    class Reordered:
        def __init__(self):
            self.desc = 0
            self.extra = None
            self.total_sd = D("3.00")
            self.id = 1

    Reordered()
    return Reordered


def descriptor_class(o):
    found = next(c.__dict__["total_sd"] for c in type(o).__mro__ if "total_sd" in c.__dict__)
    return type(found)


def descriptor_gains_set(o):
    # Every descriptor of that class becomes a data descriptor: it now beats the instance.
    descriptor_class(o).__set__ = lambda self, obj, value: None
    return o


def descriptor_loses_get(o):
    # ... or no descriptor at all: the class attribute itself, under the instance's entry.
    del descriptor_class(o).__get__
    return o


def named(descriptor, name):
    descriptor.name = name
    return descriptor


def fresh_descriptor_class(cls):
    """cls under descriptors of a Deferred class of its own, which a case may change."""
    kind = type("Deferred", (), {k: v for k, v in vars(Deferred).items() if k not in ("__dict__", "__weakref__")})
    ns = {}
    for name in ("id", "total_sd", "desc"):
        ns[name] = named(kind(), name)
    return own(type(cls.__name__, (cls,), ns))


def instance_of(cls, *state):
    def make():
        obj = fresh_descriptor_class(cls)() if cls is UnderDescriptor else own(cls)()
        for step in state:
            obj = step(obj)
        return obj

    return make


HOSTS = {
    "plain": Plain,
    "under a descriptor": UnderDescriptor,
    "under a class value": UnderClassValue,
}
STATES = {"values": (), "dict made": (materialised,)}

CHANGES = [
    # (id, change, hosts it applies to or None for all)
    ("value rebound", assign("total_sd", D("2.00")), None),
    ("key deleted", delete("total_sd"), None),
    ("key deleted then added again", lambda o: assign("total_sd", D("4.00"))(delete("total_sd")(o)), None),
    ("other key added", assign("extra", 5), None),
    ("__dict__ replaced", replace_dict(id=1, total_sd=D("3.00"), desc=0), None),
    ("__dict__ replaced without the key", replace_dict(id=1, desc=0), None),
    ("__dict__ replaced by another instance's", lambda o: setattr(o, "__dict__", vars(type(o)(D("5.50")))) or o,
     None),
    ("__dict__ entry set", set_key("total_sd", D("7.00")), None),
    ("non-string key added", set_key(1, "one"), None),
    ("equal key of a str subclass", lambda o: set_key(StrKey("total_sd"), D("5.00"))(delete("total_sd")(o)),
     None),
    ("many attributes", many, None),
    ("data descriptor added to the class", on_class("total_sd", property(lambda self: D("9.00"))), None),
    ("data descriptor added to a base", on_class("total_sd", property(lambda self: D("9.00")), base=True),
     None),
    ("non-data descriptor added to a base", on_class("desc", lambda: named(Deferred(), "desc"), base=True), None),
    ("class attribute changed", on_class("total_sd", D("4.50")), None),
    ("__getattr__ added, key deleted",
     lambda o: on_class("__getattr__", lambda: lambda self, name: D("0.50"))(delete("total_sd")(o)), None),
    ("__class__ switched to another order of keys", switch_class(reordered_class), None),
    ("__class__ switched to a subclass", lambda o: setattr(o, "__class__", subclass_of(type(o))) or o, None),
    ("descriptor class gains __set__", descriptor_gains_set, {"under a descriptor"}),
    ("descriptor class loses __get__", descriptor_loses_get, {"under a descriptor"}),
]

CASES = [
    pytest.param(HOSTS[h], STATES[s], change, id="%s, %s, %s" % (h, s, cid))
    for h in HOSTS
    for s in STATES
    for cid, change, only in CHANGES
    if only is None or h in only
]


@pytest.mark.parametrize("cls, state, change", CASES)
def test_reads_follow_the_instance_and_its_class(cls, state, change):
    def agree(host):
        # Twice: the second call is the one a cache could answer.
        for _ in range(2):
            LOG.clear()
            expected = by_python(host)
            python_log = list(LOG)
            LOG.clear()
            assert by_module(host) == expected
            assert LOG == python_log

    host = instance_of(cls, *state)()
    agree(host)
    agree(change(host))


@pytest.mark.parametrize("cls", list(HOSTS.values()) + [Cached], ids=list(HOSTS) + ["cached_property"])
def test_reads_make_no_dictionary(cls):
    """Python's reads of these names make no dictionary, so the module's may not either."""
    host, twin = own(cls)(), own(cls)()
    if isinstance(host, Cached):
        host.total_sd, twin.total_sd = D("2.50"), D("2.50")  # stored as an attribute, not via __dict__
    by_python(twin)
    for _ in range(3):
        by_module(host)
    assert has_dict(host) == has_dict(twin)
    if MANAGED:
        assert not has_dict(host)


def test_cached_property_computed_once_and_then_read_from_the_instance():
    host = own(Cached)()
    LOG.clear()
    assert by_module(host) == D("2.50")
    assert by_module(host) == D("2.50")
    assert LOG == [("computed", "total_sd")]
    assert vars(host)["total_sd"] == D("2.50")
    del host.total_sd
    assert by_module(host) == D("2.50")
    assert LOG == [("computed", "total_sd")] * 2


def test_instances_of_a_class_and_its_subclass_in_turn():
    base = fresh_descriptor_class(UnderDescriptor)
    sub = type("Sub", (base,), {})
    hosts = [base(), sub(D("2.00")), materialised(base(D("3.00"))), materialised(sub(D("4.00")))]
    del hosts[1].total_sd  # the descriptor answers for this one
    for _ in range(3):
        LOG.clear()
        assert [by_module(h) for h in hosts] == [D("1.00"), D("6.00"), D("3.00"), D("4.00")]
        assert LOG == [("get", "total_sd")]


def test_many_instances_with_keys_in_different_orders():
    """Shared keys fill in the order instances first set names; an index found for one
    instance must not be used for another whose keys sit elsewhere."""
    cls = own(Plain)
    hosts = []
    for i in range(40):
        h = cls.__new__(cls)
        names = ["id", "total_sd", "desc", "extra_%d" % i]
        for name in names[i % 4:] + names[:i % 4]:
            setattr(h, name, {"id": 1, "total_sd": D(i), "desc": 0}.get(name, i))
        hosts.append(h)
    for _ in range(2):
        assert [by_module(h) for h in hosts] == [by_python(h) for h in hosts]


def _own_sale_class():
    """A proxy of the sale model whose instances no other test makes: a type's
    instances keep their values inline only while its shared keys have room,
    and other tests fill Venta's with many names in many orders."""
    from django.apps import apps

    from inventarios.models import Venta

    try:
        return apps.get_model("inventarios", "ManagedDictVenta")
    except LookupError:
        return type("ManagedDictVenta", (Venta,), {
            "__module__": __name__,
            "Meta": type("Meta", (), {"proxy": True, "app_label": "inventarios"})})


def test_model_instances_as_fetched_and_after_a_figure_was_stored():
    Venta = _own_sale_class()

    names = [f.attname for f in Venta._meta.concrete_fields]
    values = {"id": 7, "desc": D("0.50")}
    fetched = Venta.from_db("default", names, [values.get(n) for n in names])
    fetched.total_sd = D("10.25")  # as the ORM sets an annotation
    stored = Venta.from_db("default", names, [values.get(n) for n in names])
    stored.__dict__["total_sd"] = D("10.25")  # as cached_property stores a figure
    for host in (fetched, stored):
        for _ in range(2):
            assert by_module(host) == by_python(host) == D("9.75")
    if MANAGED:
        assert not has_dict(fetched)
    del stored.__dict__["desc"]
    stored.desc = D("1.25")
    assert by_module(stored) == by_python(stored) == D("9.00")


def test_layout_check_leaves_no_class_behind():
    """The one-time check of the interpreter's layouts makes a class of its own; it must
    be gone at once, not left among object's subclasses."""
    by_module(own(Plain)())
    assert "models_control_probe" not in [c.__name__ for c in object.__subclasses__()]
