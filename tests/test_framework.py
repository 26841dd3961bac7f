"""The module as the host sees it: namespace, classes, method objects, binding,
wrong calls, traceback entries, name lookup and the captured built-ins."""

import builtins
import ctypes
import decimal
import inspect
import pickle
import subprocess
import sys
import textwrap
import traceback
import types

import django.conf
import django.db
import django.db.models
import django.utils
import pytest
from django.contrib.humanize.templatetags.humanize import intcomma

import models_control as mc
from hosts import Log, Obj, RecordingDecimalModule, module_global, without_global

# class, method, parameters, further locals, accepts keywords
METHODS = [
    ("venta_func", "_mm", ["request", "Venta"], ["v"], True),
    ("venta_property", "_get_total", ["request"], ["cursor", "row"], False),
    ("venta_property", "_get_total_nota", ["request"], ["cursor", "row"], False),
    ("venta_property", "_get_total_mc", ["request", "Tipo_Pago", "DetalleVenta"], ["dec", "tp", "t_mc", "li"], True),
    ("venta_property", "_get_exento", ["request"], ["cursor", "exento", "sttexento"], False),
    ("venta_property", "_get_exento_fact", ["request", "Venta"], ["v", "sttexento"], True),
    ("venta_property", "_get_exento_fact_mc", ["request", "Venta"], ["v", "sttexento"], True),
    ("venta_property", "_get_total_desc", ["request"], ["total_cd_sin_ret"], False),
    ("venta_property", "_get_total_desc_nota", ["request"], ["total_cd_sin_ret"], False),
    ("venta_property", "_get_stotal_sd", ["request"], ["stt1", "exento_", "cursor1", "exento", "sttexento", "stt"], False),
    ("venta_property", "_get_stotal_cd", ["request"], ["stt1", "exento_", "cursor1", "exento", "sttexento", "stt"], False),
    ("venta_property", "_get_stotal_base_imp", ["request"], ["stt1", "exento_", "cursor1", "exento", "sttexento", "stt"], False),
    ("venta_property", "_get_no_gravadas", ["request"], ["exento_", "cursor1", "exento", "ext"], False),
    ("venta_property", "_get_iva", ["request"], ["stt1", "exento_", "cursor1", "exento", "sttexento", "stt", "iv"], False),
    ("venta_property", "_get_resta", ["request", "Conf", "Empresa", "DetallePago"],
     ["emp", "vc", "vcamb", "resta_vc", "resta", "cancelado", "suma_p"], True),
    ("venta_property", "_get_resta_mc", ["request", "Conf", "Empresa", "DetallePago"],
     ["emp", "dec", "vc", "vcamb", "resta_vc", "resta_"], True),
    ("venta_property", "_get_resta_f", ["request", "Conf", "Empresa", "DetallePago"],
     ["emp", "dec", "vc", "vcamb", "resta_vc", "resta_", "cancelado", "suma_p"], True),
    ("venta_property", "_get_pagado", ["request", "DetallePago"], ["cancelado", "suma_p", "pagado"], True),
    ("venta_property", "_get_pagado_mc", ["request", "DetallePago"], ["cancelado", "suma_p", "suma_variante", "pagado"], True),
    ("venta_property", "_get_pagado_exacto_mc", ["request", "DetallePago"], ["pagado", "pagado_exacto", "li"], True),
    ("compra_property", "_get_total_mc", ["request"], ["cursor", "row", "dec"], False),
    ("compra_property", "_get_pagado", ["request", "DetallePagoCompra"], ["cancelado", "suma_p", "pagado"], True),
    ("compra_property", "_get_pagado_mc", ["request", "DetallePagoCompra"], ["cancelado", "suma_p", "pagado"], True),
    ("compra_property", "_get_resta", ["request", "Empresa", "DetallePagoCompra"], ["emp", "resta_vc", "resta"], True),
    ("compra_property", "_get_resta_f", ["request", "Conf", "Empresa", "DetallePagoCompra"], ["emp", "resta_vc", "resta_"], True),
    ("cliente_property", "_get_ncompras", ["request", "Venta"], ["c"], True),
    ("cliente_property", "_get_consumos_local", ["request", "Venta"], ["c", "li"], True),
    ("cliente_property", "_get_consumos_mc", ["request", "Venta"], ["c", "li"], True),
    ("cliente_property", "_get_consumos", ["request", "Cliente", "Empresa", "Conf"], ["emp", "c"], True),
    ("cliente_property", "_get_deuda", ["request", "Venta"], ["c", "li"], True),
    ("cliente_property", "_get_deuda_mc", ["request", "Venta"], ["c", "li"], True),
    ("cliente_property", "_get_por_cancelar", ["request", "Cliente", "Empresa", "Conf"], ["emp", "c"], True),
]

CLASSES = ["venta_func", "venta_property", "compra_property", "cliente_property"]


def method(cls, name):
    return vars(getattr(mc, cls))[name]


class TestNamespace:
    IMPORT_SYSTEM = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__", "__path__"}

    def test_names_in_order(self):
        names = [k for k in vars(mc) if k not in self.IMPORT_SYSTEM]
        assert names == [
            "__builtins__", "models", "Count", "Sum", "F", "Max", "Func", "Q", "locale", "intcomma",
            "connection", "timezone", "datetime", "timedelta", "settings", "decimal",
            "venta_func", "venta_property", "compra_property", "cliente_property", "__test__",
        ]

    def test_bound_objects(self):
        import datetime
        import locale

        assert mc.__name__ == "models_control"
        assert mc.__doc__ is None
        assert vars(mc)["__builtins__"] is builtins
        assert mc.models is django.db.models
        for name in ["Count", "Sum", "F", "Max", "Func", "Q"]:
            assert getattr(mc, name) is getattr(django.db.models, name)
        assert mc.locale is locale
        assert mc.intcomma is intcomma
        assert mc.connection is django.db.connection
        assert mc.timezone is django.utils.timezone
        assert mc.datetime is datetime
        assert mc.timedelta is datetime.timedelta
        assert mc.settings is django.conf.settings
        assert mc.decimal is decimal
        assert mc.__test__ == {} and type(mc.__test__) is dict

    def test_module_is_the_extension_itself(self):
        assert mc.__file__.endswith((".so", ".pyd"))
        assert not hasattr(mc, "__path__")

    def test_entry_point_called_again_returns_the_same_module(self):
        lib = ctypes.PyDLL(mc.__file__)
        init = lib.PyInit_models_control
        init.restype = ctypes.py_object
        assert init() is mc


class TestClasses:
    @pytest.mark.parametrize("cls", CLASSES)
    def test_plain_type_built_classes(self, cls):
        c = getattr(mc, cls)
        assert type(c) is type
        assert c.__mro__ == (c, object)
        assert c.__name__ == c.__qualname__ == cls
        assert c.__module__ == "models_control"
        assert c.__doc__ is None

    @pytest.mark.parametrize("cls", CLASSES)
    def test_methods_in_table_order_and_nothing_else(self, cls):
        c = getattr(mc, cls)
        expected = [m for k, m, *_ in METHODS if k == cls]
        own = [k for k, v in vars(c).items() if callable(v)]
        assert own == expected
        assert [k for k in vars(c) if not k.startswith("__")] == expected

    def test_twin_names_are_distinct_methods(self):
        for name in ["_get_total_mc", "_get_pagado", "_get_pagado_mc", "_get_resta", "_get_resta_f"]:
            sale = method("venta_property", name)
            purchase = method("compra_property", name)
            assert sale is not purchase
            assert sale.__name__ == purchase.__name__ == name
            assert sale.__qualname__ == "venta_property." + name
            assert purchase.__qualname__ == "compra_property." + name


@pytest.mark.parametrize("cls,name,params,locals_,keywords", METHODS, ids=[f"{c}.{m}" for c, m, *_ in METHODS])
class TestMethodObjects:
    def test_attributes(self, cls, name, params, locals_, keywords):
        f = method(cls, name)
        assert f.__name__ == name
        assert f.__qualname__ == f"{cls}.{name}"
        assert f.__module__ == "models_control"
        assert f.__doc__ is None
        assert f.__globals__ is vars(mc)
        for attr in ["__self__", "__closure__", "__defaults__", "__kwdefaults__"]:
            assert getattr(f, attr) is None
        assert f.__annotations__ == {}
        assert f.__reduce__() == name

    def test_code_object(self, cls, name, params, locals_, keywords):
        code = method(cls, name).__code__
        assert isinstance(code, types.CodeType)
        assert code.co_name == name
        assert code.co_argcount == len(params)
        assert code.co_varnames == tuple(params + locals_)
        assert code.co_nlocals == len(params) + len(locals_)
        assert list(inspect.signature(method(cls, name)).parameters) == params

    def test_binding(self, cls, name, params, locals_, keywords):
        c = getattr(mc, cls)
        f = method(cls, name)
        host = type("Host", (c,), {})()
        bound = getattr(host, name)
        assert type(bound) is types.MethodType
        assert bound.__self__ is host and bound.__func__ is f
        assert getattr(c, name) is f
        assert getattr(type(host), name) is f
        assert f.__get__(None, c) is f
        assert list(inspect.signature(bound).parameters) == params[1:]


class TestFunctionAttributes:
    def test_dict_is_shared_with_bound_methods(self):
        f = mc.venta_property._get_total
        f.note = "kept"
        try:
            host = type("Host", (mc.venta_property,), {})()
            assert host._get_total.note == "kept"
            assert f.__dict__ == {"note": "kept"}
        finally:
            del f.note

    @pytest.mark.parametrize("attr,value,message", [
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__dict__", [], "__dict__ must be set to a dictionary, not a 'list'"),
    ])
    def test_typed_assignments(self, attr, value, message):
        f = mc.cliente_property._get_deuda
        with pytest.raises(TypeError) as e:
            setattr(f, attr, value)
        assert str(e.value) == message

    def test_renamed_method_names_itself_in_call_errors(self):
        f = mc.cliente_property._get_deuda
        f.__name__ = "renamed"
        try:
            with pytest.raises(TypeError, match=r"^renamed\(\) takes exactly 2 positional arguments \(0 given\)$"):
                f()
        finally:
            f.__name__ = "_get_deuda"

    def test_code_is_read_only(self):
        with pytest.raises(AttributeError):
            mc.venta_property._get_total.__code__ = (lambda: 0).__code__

    def test_method_objects_pickle_by_name(self):
        assert mc.venta_func._mm.__reduce__() == "_mm"
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(mc.venta_func._mm)


class Sale(mc.venta_property):
    id = None


SALE = Sale()
RESTA = mc.venta_property._get_resta


def no_id():
    return Sale()


# call, expected TypeError message
WRONG_CALLS = [
    (lambda: mc.venta_property._get_total(), "_get_total() takes exactly one argument (0 given)"),
    (lambda: SALE._get_total(1), "_get_total() takes exactly one argument (2 given)"),
    (lambda: mc.venta_property._get_total(SALE, SALE), "_get_total() takes exactly one argument (2 given)"),
    (lambda: mc.venta_property._get_total(request=SALE), "_get_total() takes no keyword arguments"),
    (lambda: SALE._get_total(x=1), "_get_total() takes no keyword arguments"),
    (lambda: RESTA(SALE, 1, 2), "_get_resta() takes exactly 4 positional arguments (3 given)"),
    (lambda: RESTA(SALE, 1, 2, 3, 4), "_get_resta() takes exactly 4 positional arguments (5 given)"),
    (lambda: RESTA(SALE, 1, 2, 3, 4, DetallePago=3), "_get_resta() takes exactly 4 positional arguments (5 given)"),
    (lambda: RESTA(SALE, Conf=1, Empresa=2), "_get_resta() takes exactly 4 positional arguments (3 given)"),
    (lambda: RESTA(SALE, Empresa=2, DetallePago=3), "_get_resta() takes exactly 4 positional arguments (1 given)"),
    (lambda: RESTA(Conf=1, Empresa=2, DetallePago=3), "_get_resta() takes exactly 4 positional arguments (0 given)"),
    (lambda: RESTA(SALE, 1, 2, 3, extra=1), "_get_resta() got an unexpected keyword argument 'extra'"),
    (lambda: RESTA(SALE, 1, 2, DetallePago=3, extra=1), "_get_resta() got an unexpected keyword argument 'extra'"),
    (lambda: RESTA(SALE, 1, 2, 3, request=SALE), "_get_resta() got multiple values for keyword argument 'request'"),
    (lambda: SALE._get_resta(1, 2, 3, request=SALE), "_get_resta() got multiple values for keyword argument 'request'"),
    (lambda: RESTA(SALE, 1, Empresa=2, DetallePago=3, Conf=1),
     "_get_resta() got multiple values for keyword argument 'Conf'"),
    (lambda: type(RESTA).__call__(RESTA, SALE, 1, 2, 3, **{1: 2}), "_get_resta() keywords must be strings"),
    (lambda: mc.venta_func._mm(SALE), "_mm() takes exactly 2 positional arguments (1 given)"),
    (lambda: mc.compra_property._get_resta(SALE, DetallePagoCompra=1),
     "_get_resta() takes exactly 3 positional arguments (1 given)"),
]


class TestCalls:
    def test_instance_and_class_calls_agree(self):
        assert SALE._get_total() == mc.venta_property._get_total(SALE) == 0

    @pytest.mark.parametrize("keywords", [
        {"DetalleVenta": None},
        {"Tipo_Pago": None, "DetalleVenta": None},
        {"DetalleVenta": None, "Tipo_Pago": None},
        {"request": SALE, "Tipo_Pago": None, "DetalleVenta": None},
    ])
    def test_keywords_accepted(self, keywords):
        positional = [SALE, None, None][: 3 - len(keywords)]
        assert mc.venta_property._get_total_mc(*positional, **keywords) == 0

    def test_empty_keyword_dict_counts_as_none(self):
        assert mc.venta_property._get_total(SALE, **{}) == 0
        assert type(RESTA).__call__(mc.venta_property._get_total, SALE, **{}) == 0

    @pytest.mark.parametrize("call,message", WRONG_CALLS)
    def test_wrong_calls(self, call, message):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message
        assert e.value.__traceback__ is not None
        entries = [fs.name for fs in traceback.extract_tb(e.value.__traceback__)]
        assert entries[-1].startswith("models_control.") and entries[-1].endswith(message.split("(")[0])


class Boom(Exception):
    pass


class Exploding:
    @property
    def id(self):
        raise Boom("no id today")


class TestErrors:
    @pytest.mark.parametrize("cls,name", [(c, m) for c, m, *_ in METHODS])
    def test_host_error_passes_unchanged_with_entry(self, cls, name):
        f = method(cls, name)
        nparams = f.__code__.co_argcount
        request = Exploding() if cls != "cliente_property" else type("C", (), {"cedula": property(Exploding.id.fget)})()
        with pytest.raises(Boom) as e:
            f(request, *[None] * (nparams - 1))
        assert str(e.value) == "no id today"
        names = [fs.name for fs in traceback.extract_tb(e.value.__traceback__)]
        # the method's entry, then the host property that raised
        assert names[-2:] == [f"models_control.{cls}.{name}", "id"]

    def test_chaining_is_unchanged(self):
        class Chained:
            @property
            def id(self):
                try:
                    raise KeyError("inner")
                except KeyError as inner:
                    raise ValueError("outer") from inner

        with pytest.raises(ValueError) as e:
            mc.venta_property._get_total(Chained())
        assert isinstance(e.value.__cause__, KeyError)


class TestNameLookup:
    def test_module_names_are_looked_up_at_each_use(self):
        log = Log()
        request = Obj(log, "sale", id=1, total_sd=decimal.Decimal("10"), desc=decimal.Decimal("1.5"))
        with module_global("decimal", RecordingDecimalModule(log)):
            assert mc.venta_property._get_total_desc(request) == decimal.Decimal("8.50")
        assert log == [
            ("get", "sale", "id"),
            ("decimal.Decimal",), ("get", "sale", "total_sd"), ("Decimal()", decimal.Decimal("10")),
            ("decimal.Decimal",), ("get", "sale", "desc"), ("Decimal()", decimal.Decimal("1.5")),
        ]

    def test_missing_name_raises_name_error(self):
        request = Obj(Log(), "sale", id=1, total_sd=1, desc=0)
        with without_global("decimal"):
            with pytest.raises(NameError) as e:
                mc.venta_property._get_total_desc(request)
        assert str(e.value) == "name 'decimal' is not defined"
        assert traceback.extract_tb(e.value.__traceback__)[-1].name == "models_control.venta_property._get_total_desc"

    def test_builtins_are_the_fallback(self, monkeypatch):
        monkeypatch.setattr(builtins, "decimal", decimal, raising=False)
        request = Obj(Log(), "sale", id=1, total_sd=3, desc=1)
        with without_global("decimal"):
            assert mc.venta_property._get_total_desc(request) == decimal.Decimal("2.00")

    def test_round_and_sum_are_captured_at_load(self, monkeypatch):
        monkeypatch.setattr(builtins, "round", lambda *a: "patched")
        monkeypatch.setattr(builtins, "sum", lambda *a: "patched")
        request = Obj(Log(), "sale", id=1, total_sd=decimal.Decimal("2.345"), desc=0)
        assert mc.venta_property._get_total_desc(request) == decimal.Decimal("2.34")


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


class TestImportFailure:
    def test_unimportable_django_db(self):
        result = run_python("""
            import sys, traceback
            sys.modules['django.db'] = None
            try:
                import models_control
            except ImportError as e:
                names = [f.name for f in traceback.extract_tb(e.__traceback__)]
                print(type(e).__name__, '|', e, '|', names[-1])
                print('in sys.modules:', 'models_control' in sys.modules)
            del sys.modules['django.db']
            import models_control
            print('retry:', sorted(c for c in vars(models_control) if c.endswith('_property')))
        """)
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        assert lines[0] == "ModuleNotFoundError | import of django.db halted; None in sys.modules | init models_control"
        assert lines[1] == "in sys.modules: False"
        assert lines[2] == "retry: ['cliente_property', 'compra_property', 'venta_property']"

    def test_missing_name_in_from_import(self):
        result = run_python("""
            import traceback, datetime
            import django.db.models, django.utils.timezone, django.conf
            import django.contrib.humanize.templatetags.humanize
            del datetime.timedelta
            try:
                import models_control
            except ImportError as e:
                print(e, '|', traceback.extract_tb(e.__traceback__)[-1].name)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "cannot import name timedelta | init models_control"
