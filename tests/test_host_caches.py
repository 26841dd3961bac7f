"""What the module remembers between calls about the host's types and its namespace must
never show: each case calls the same method on the same host before and after a change
that a stale lookup would miss, and expects what a fresh Python lookup gives."""

import builtins
import decimal
import itertools
import types
from decimal import Decimal as D

import pytest

import models_control as mc
from hosts import FakeConnection, Log, module_global

vp = mc.venta_property
kp = mc.cliente_property


def total_desc(request):
    """_get_total_desc on request, or the exception it raised as (type, text)."""
    try:
        return vp._get_total_desc(request)
    except Exception as e:  # noqa: BLE001 - the error is the observed value
        return type(e), str(e)


def error_of(read):
    try:
        read()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    raise AssertionError("no error")


# ---- attribute reads: request.total_sd in _get_total_desc (request.desc is 0)


class Slots:
    __slots__ = ("id", "total_sd", "desc")

    def __init__(self, total_sd):
        self.id, self.total_sd, self.desc = 1, total_sd, 0


def slots(total_sd=D("1.00")):
    """A host of a class of its own, so that a case may change the class."""
    return type("S", (Slots,), {"__slots__": ()})(total_sd)


def fresh(base, **attrs):
    return type("C", (base,), attrs)()


ON_CLASS = dict(id=1, desc=0, total_sd=D("1.00"))


class OnClass:
    """total_sd on the class; instances have a (managed or plain) dict."""

    id = 1
    desc = 0
    total_sd = D("1.00")


class WithDictAtOffset(Exception):
    """Instances keep their dict at a fixed offset (BaseException's), not a managed one."""

    id = 1
    desc = 0
    total_sd = D("1.00")


class WithProperty:
    id = 1
    desc = 0

    @property
    def total_sd(self):
        return D("1.00")


def add_getattribute(cls):
    def __getattribute__(self, name):
        if name == "total_sd":
            return D("7.00")
        return object.__getattribute__(self, name)

    cls.__getattribute__ = __getattribute__


def subclass_with_property(obj):
    class Sub(type(obj)):
        __slots__ = ()

        @property
        def total_sd(self):
            return D("9.00")

    sub = Sub.__new__(Sub)
    sub.id, sub.desc = 1, 0
    return sub


def set_instance(obj, value):
    obj.__dict__["total_sd"] = value


def replace_property(cls):
    cls.total_sd = property(lambda self: D("3.00"))


def drop_from_class(cls):
    del cls.total_sd


def add_getattr(cls):
    cls.__getattr__ = lambda self, name: D("5.00")


ATTRIBUTE_CASES = [
    # (id, make host, change on the same host or a new host to call, expected before, after)
    ("slot rebound", slots, lambda o: setattr(o, "total_sd", D("2.00")) or o, D("1.00"),
     D("2.00")),
    ("slot emptied", slots, lambda o: delattr(o, "total_sd") or o, D("1.00"), None),
    ("subclass overrides a slot", slots, subclass_with_property, D("1.00"), D("9.00")),
    ("__class__ assigned", slots,
     lambda o: setattr(o, "__class__", type(subclass_with_property(o))) or o, D("1.00"), D("9.00")),
    ("__getattribute__ added to the class", slots,
     lambda o: add_getattribute(type(o)) or o, D("1.00"), D("7.00")),
    ("class attribute changed", lambda: fresh(OnClass),
     lambda o: setattr(type(o), "total_sd", D("2.00")) or o, D("1.00"), D("2.00")),
    ("base class attribute changed", lambda: fresh(type("B", (OnClass,), {})),
     lambda o: setattr(type(o).__base__, "total_sd", D("2.00")) or o, D("1.00"), D("2.00")),
    ("instance attribute shadows the class's", lambda: fresh(OnClass),
     lambda o: set_instance(o, D("4.00")) or o, D("1.00"), D("4.00")),
    ("dict at an offset shadows the class's", lambda: fresh(WithDictAtOffset),
     lambda o: set_instance(o, D("4.00")) or o, D("1.00"), D("4.00")),
    ("attribute removed from the class", lambda: fresh(object, **ON_CLASS),
     lambda o: drop_from_class(type(o)) or o, D("1.00"), (AttributeError, "'C' object has no attribute 'total_sd'")),
    ("__getattr__ added for a missing name", lambda: fresh(object, **ON_CLASS),
     lambda o: (drop_from_class(type(o)), add_getattr(type(o))) and o, D("1.00"), D("5.00")),
    ("property beats the instance dict", lambda: fresh(WithProperty),
     lambda o: set_instance(o, D("4.00")) or o, D("1.00"), D("1.00")),
    ("property replaced", lambda: fresh(WithProperty), lambda o: replace_property(type(o)) or o,
     D("1.00"), D("3.00")),
    ("property replaced by a plain value under an instance entry", lambda: fresh(WithProperty),
     lambda o: (set_instance(o, D("4.00")), setattr(type(o), "total_sd", D("8.00"))) and o, D("1.00"), D("4.00")),
    ("property getter removed", lambda: fresh(WithProperty),
     lambda o: setattr(type(o), "total_sd", property(None)) or o, D("1.00"), None),
]


@pytest.mark.parametrize("make, change, before, after", [c[1:] for c in ATTRIBUTE_CASES],
                         ids=[c[0] for c in ATTRIBUTE_CASES])
def test_attribute_reads_follow_the_host(make, change, before, after):
    host = make()
    # twice: the second call is the one a cache could answer
    assert total_desc(host) == before
    assert total_desc(host) == before
    host = change(host)
    if after is None:  # whatever Python itself says about the read
        after = error_of(lambda: host.total_sd)
    assert total_desc(host) == after
    assert total_desc(host) == after


def test_empty_slot_error_is_the_interpreters():
    host = slots()
    total_desc(host)
    del host.total_sd
    assert total_desc(host) == error_of(lambda: host.total_sd)


def test_receivers_of_several_types_through_one_name():
    hosts = [slots(), fresh(OnClass), fresh(WithProperty),
             types.SimpleNamespace(id=1, total_sd=D("6.00"), desc=0)]
    for _ in range(3):
        assert [total_desc(h) for h in hosts] == [D("1.00"), D("1.00"), D("1.00"), D("6.00")]


def test_reads_keep_their_order_and_count_through_properties():
    log = Log()

    class Sale:
        __slots__ = ()

        @property
        def id(self):
            log.append("id")
            return 1

        @property
        def total_sd(self):
            log.append("total_sd")
            return 3

        @property
        def desc(self):
            log.append("desc")
            return 1

    sale = Sale()
    for _ in range(3):
        assert vp._get_total_desc(sale) == D("2.00")
    assert log == ["id", "total_sd", "desc"] * 3


# ---- method calls: Venta.objects.filter(...).count() in _get_ncompras


class Counted:
    """Query sets with an instance dict."""


class CountedSlots:
    __slots__ = ()


class CountedAtOffset(Exception):
    """Query sets with an instance dict at a fixed offset."""


def manager_of(query_set):
    """Venta with objects.filter(...) giving query_set, counting the filter calls."""
    calls = []

    class Manager:
        def filter(self, *args, **kwargs):
            calls.append(kwargs)
            return query_set

    return types.SimpleNamespace(objects=Manager(), calls=calls)


def shadow_count(qs):
    qs.__dict__["count"] = lambda: 4


METHOD_CASES = [
    ("method replaced on the class", Counted, lambda qs: setattr(type(qs), "count", lambda self: 3), 2, 3),
    ("method replaced, no instance dict", CountedSlots,
     lambda qs: setattr(type(qs), "count", lambda self: 3), 2, 3),
    ("instance attribute shadows the method", Counted, shadow_count, 2, 4),
    ("dict at an offset shadows the method", CountedAtOffset, shadow_count, 2, 4),
    ("staticmethod instead", Counted, lambda qs: setattr(type(qs), "count", staticmethod(lambda: 5)), 2, 5),
    ("property giving the callable beats the instance",
     Counted, lambda qs: (shadow_count(qs), setattr(type(qs), "count", property(lambda self: lambda: 6))), 2, 6),
    ("__getattribute__ added", CountedSlots,
     lambda qs: setattr(type(qs), "__getattribute__", lambda self, name: lambda: 7), 2, 7),
    ("method removed", CountedSlots, lambda qs: delattr(type(qs), "count"), 2,
     (AttributeError, "'Q' object has no attribute 'count'")),
]


@pytest.mark.parametrize("base, change, before, after", [c[1:] for c in METHOD_CASES],
                         ids=[c[0] for c in METHOD_CASES])
def test_method_calls_follow_the_host(base, change, before, after):
    namespace = {"count": lambda self: 2}
    if "__slots__" in vars(base):
        namespace["__slots__"] = ()
    qs = type("Q", (base,), namespace)()
    venta = manager_of(qs)
    client = types.SimpleNamespace(cedula="V-1")

    def ncompras():
        try:
            return kp._get_ncompras(client, venta)
        except Exception as e:  # noqa: BLE001
            return type(e), str(e)

    assert ncompras() == before
    assert ncompras() == before
    change(qs)
    assert ncompras() == after
    assert ncompras() == after
    assert len(venta.calls) == 4 and all(c == {"cedula": "V-1"} for c in venta.calls)


def test_class_callable_then_shadowed_at_an_offset():
    """A callable on the class that is no descriptor, read while the instance has made no
    dictionary, then shadowed by the instance's dictionary at its offset."""
    qs = type("Q", (CountedAtOffset,), {"count": itertools.repeat(2).__next__})()
    venta = manager_of(qs)
    client = types.SimpleNamespace(cedula="V-1")
    assert [kp._get_ncompras(client, venta) for _ in range(2)] == [2, 2]
    shadow_count(qs)
    assert [kp._get_ncompras(client, venta) for _ in range(2)] == [4, 4]
    del qs.__dict__["count"]
    assert kp._get_ncompras(client, venta) == 2


def test_method_lookup_precedes_the_arguments():
    log = Log()

    class Manager:
        def filter(self, *args, **kwargs):
            log.append("filter called")
            return types.SimpleNamespace(count=lambda: 2)

    class Objects:
        @property
        def objects(self):
            log.append("objects")
            return Manager()

    class Client:
        @property
        def cedula(self):
            log.append("cedula")
            return "V-1"

    for _ in range(2):
        assert kp._get_ncompras(Client(), Objects()) == 2
    assert log == ["cedula", "objects", "cedula", "filter called"] * 2


# ---- the with statement's __enter__ and __exit__, found on the type


def row_connection(log, row):
    return FakeConnection(log, row=row)


class PlainContext:
    def __init__(self, log, row):
        self.log, self.row = log, row

    def __enter__(self):
        self.log.append("enter")
        cursor = types.SimpleNamespace(execute=lambda *a: None, fetchone=lambda: self.row)
        return cursor

    def __exit__(self, *exc):
        self.log.append("exit")


def test_special_methods_follow_the_type_not_the_instance():
    log = Log()
    ctx_type = type("Ctx", (PlainContext,), {})
    ctx = ctx_type(log, (D("2.5"),))
    connection = types.SimpleNamespace(cursor=lambda: ctx)
    sale = types.SimpleNamespace(id=1)
    with module_global("connection", connection):
        assert vp._get_total(sale) == D("2.5")
        # an instance attribute is not what the with statement calls
        ctx.__exit__ = lambda *exc: log.append("instance exit")
        assert vp._get_total(sale) == D("2.5")
        ctx_type.__exit__ = lambda self, *exc: log.append("new exit")
        assert vp._get_total(sale) == D("2.5")
        # a built-in callable found on the type is called as it is, without self
        ctx_type.__exit__ = staticmethod(lambda *exc: log.append(("static exit", len(exc))))
        assert vp._get_total(sale) == D("2.5")
        del ctx_type.__exit__
        del PlainContext.__exit__
        with pytest.raises(AttributeError, match="__exit__"):
            vp._get_total(sale)
    assert log == ["enter", "exit", "enter", "exit", "enter", "new exit", "enter", ("static exit", 3)]


# ---- module-level names


def test_rebound_and_deleted_names_are_seen_on_the_next_use(monkeypatch):
    sale = types.SimpleNamespace(id=1, total_sd=3, desc=1)
    assert total_desc(sale) == D("2.00")
    fake = types.SimpleNamespace(Decimal=lambda x: D(x) * 10)
    with module_global("decimal", fake):
        assert total_desc(sale) == D("20.00")
        fake.Decimal = lambda x: D(x) * 100
        assert total_desc(sale) == D("200.00")
    assert total_desc(sale) == D("2.00")

    namespace = vars(mc)
    saved = list(namespace.items())  # restored in its order
    real = namespace.pop("decimal")
    try:
        assert total_desc(sale) == (NameError, "name 'decimal' is not defined")
        monkeypatch.setattr(builtins, "decimal", types.SimpleNamespace(Decimal=lambda x: D(x) * 10), raising=False)
        assert total_desc(sale) == D("20.00")
        builtins.decimal.Decimal = lambda x: D(x) * 1000
        assert total_desc(sale) == D("2000.00")
        # a module name shadows the built-in from the moment it is bound
        namespace["decimal"] = real
        assert total_desc(sale) == D("2.00")
        del namespace["decimal"]
        assert total_desc(sale) == D("2000.00")
        monkeypatch.delattr(builtins, "decimal")
        assert total_desc(sale) == (NameError, "name 'decimal' is not defined")
    finally:
        namespace.clear()
        namespace.update(saved)
    assert total_desc(sale) == D("2.00")


def test_module_attribute_reads_follow_the_module():
    sale = types.SimpleNamespace(id=1, total_sd=3, desc=1)
    fake = types.ModuleType("fake_decimal")
    fake.Decimal = decimal.Decimal
    with module_global("decimal", fake):
        assert total_desc(sale) == D("2.00")
        fake.Decimal = lambda x: D(x) * 10
        assert total_desc(sale) == D("20.00")
        del fake.Decimal
        assert total_desc(sale) == (AttributeError, "module 'fake_decimal' has no attribute 'Decimal'")
        fake.__getattr__ = lambda name: (lambda x: D(x) * 100)
        assert total_desc(sale) == D("200.00")


# ---- exact-type shortcuts: only exact built-in types are decided without the host


class NeverDifferent(int):
    def __ne__(self, other):
        return False


class AlwaysFalse(D):
    def __bool__(self):
        return False


class FirstIsTen(tuple):
    def __getitem__(self, i):
        return D(10)


def total_of_row(row):
    connection = types.SimpleNamespace(cursor=lambda: FakeConnection(Log(), row=row).cursor())
    try:
        with module_global("connection", connection):
            return vp._get_total(types.SimpleNamespace(id=1))
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)


@pytest.mark.parametrize("row, expected", [
    ((D("2.345"),), D("2.34")),
    ([D("2.345")], D("2.34")),
    (FirstIsTen((D("2.345"),)), D(10)),
    ((AlwaysFalse("2.345"),), 0),
    ((0,), 0),
    ((0.0,), 0),
    (("",), 0),
    ((None,), 0),
    ((), (IndexError, "tuple index out of range")),
    ([], (IndexError, "list index out of range")),
], ids=["tuple", "list", "tuple subclass", "falsy Decimal subclass", "int 0", "float 0", "empty str", "None",
        "empty tuple", "empty list"])
def test_row_item_and_truth(row, expected):
    assert total_of_row(row) == expected
    assert total_of_row(row) == expected


@pytest.mark.parametrize("key, passes", [
    (1, True), (0, True), (True, True), (0.0, True), ("", True), (D(0), True), (None, False),
    (NeverDifferent(1), False),
])
def test_guard_against_none(key, passes):
    sale = types.SimpleNamespace(id=key, total_sd=3, desc=1)
    assert vp._get_total_desc(sale) == (D("2.00") if passes else 0)


def test_decimal_argument_returned_unchanged_only_by_the_real_type():
    log = Log()

    class Recording(decimal.Decimal):
        def __new__(cls, value):
            log.append(type(value).__name__)
            return decimal.Decimal.__new__(cls, value)

    sale = types.SimpleNamespace(id=1, total_sd=D("3"), desc=D("1"))
    with module_global("decimal", types.SimpleNamespace(Decimal=Recording)):
        assert vp._get_total_desc(sale) == D("2.00")
    assert log == ["Decimal", "Decimal"]


class Above(D):
    def __gt__(self, other):
        return True


class NeverAbove(int):
    def __gt__(self, other):
        return False


class HalfRound(float):
    def __round__(self, places=None):
        return 0.5


def purchase_balance(rate, total=D("10.00"), paid=D("4.00")):
    purchase = types.SimpleNamespace(id=1, ajustar_deuda=True, total_mc=total, pagado_mc=paid, tasa_deuda=rate)
    empresa = types.SimpleNamespace(objects=types.SimpleNamespace(all=lambda: [object()]))
    try:
        return mc.compra_property._get_resta(purchase, empresa, None)
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)


def python_balance(rate, total=D("10.00"), paid=D("4.00")):
    try:
        return round((total - paid) * rate, 2) if rate > 0 else 0
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)


@pytest.mark.parametrize("rate, total, paid", [
    (D("36.5"), D("10.00"), D("4.00")),
    (D("0"), D("10.00"), D("4.00")),
    (D("-1"), D("10.00"), D("4.00")),
    (D("NaN"), D("10.00"), D("4.00")),
    (Above("-1"), D("10.00"), D("4.00")),
    (0.5, 10.0, 4.0),
    (float("nan"), 10.0, 4.0),
    (-0.0, 10.0, 4.0),
    (3, D("10.00"), D("4.00")),
    (True, 10.0, 4.0),
    (NeverAbove(5), D("10.00"), D("4.00")),
    (HalfRound(1.0), HalfRound(10.0), 4.0),
], ids=["Decimal", "Decimal 0", "negative Decimal", "Decimal NaN", "Decimal subclass", "float", "float nan",
        "float -0", "int", "bool", "int subclass", "float subclass rounding its own way"])
def test_comparison_with_zero_and_rounding(rate, total, paid):
    assert purchase_balance(rate, total, paid) == python_balance(rate, total, paid)
    assert type(purchase_balance(rate, total, paid)) is type(python_balance(rate, total, paid))


@pytest.mark.parametrize("places", [2, 0, None, "2", 2.5])
@pytest.mark.parametrize("values", [[D("1.005"), D("2.115")], [1.005, 2.115]], ids=["Decimal", "float"])
def test_rounding_places_given_by_the_host(values, places):
    def model(rows):
        return types.SimpleNamespace(objects=types.SimpleNamespace(filter=lambda **kw: list(rows)), DoesNotExist=LookupError)

    tipo_pago = model([types.SimpleNamespace(decimales=places)])
    lines = model([types.SimpleNamespace(subtotal_mc=v) for v in values])

    def python():
        t_mc = sum([round(v, places) for v in values])
        return round(decimal.Decimal(t_mc), places)

    sale = types.SimpleNamespace(id=1)
    expected = error_of(python) if places in ("2", 2.5) else python()
    try:
        got = vp._get_total_mc(sale, tipo_pago, lines)
    except Exception as e:  # noqa: BLE001
        got = type(e), str(e)
    assert got == expected
    assert type(got) is type(expected)
