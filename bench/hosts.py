"""In-memory hosts for the benchmark: every case's instance, model classes,
configuration and module-level names, built to cost as little as a host can
so that the figures' own work is what gets timed.

Instances and rows come in three kinds (`use(kind)` picks one before `cases()`
and `checks()` build them):

- "slots": records with __slots__, whose fields are members read from the object;
- "plain": instances of plain classes, their fields in the instance dictionary
  and nothing of that name on the class;
- "models": instances of the example's own Django model classes, made as the
  ORM makes a fetched row (`Model.from_db`), each field under Django's
  deferred-field descriptor and each figure under a cached_property: the
  figures a case reads are stored as cached_property stores them (in
  `__dict__`), so such instances have their dictionary materialised, while an
  instance whose figure reads no cached figure is left as the ORM hands it out.

Host calls are C-level callables that return prepared objects: bound methods
of built-in objects (`dict.get`, `itertools.repeat(x).__next__`), built-in
types, `str.format` (which takes any arguments and returns its fixed text).
Query sets that are indexed, iterated or tested are instances of a dict
subclass, made by calling the class with the filter's keywords; their special
methods are bound methods of a prepared list, so no Python frame runs anywhere
in a host call (save a model's own property, as DetallePago.pagado_mc).
"""

import contextlib
import itertools
import os
import sys
from decimal import Decimal as D
from functools import partial

KINDS = ("slots", "plain", "models")

def _record(name, fields):
    def __init__(self, **values):
        for field in fields:
            setattr(self, field, values.pop(field, None))
        if values:
            raise TypeError("%s has no fields %s" % (name, sorted(values)))

    return type(name, (), {"__slots__": tuple(fields), "__init__": __init__})


# The records the figures read, per kind: name -> fields.
RECORDS = {
    "Sale": "id factura nota_entrega total_sd desc total_sd_nota desc_nota total_cd_sin_ret iva"
    " no_gravadas total_cd total_mc pagado_mc tasa".split(),
    "Purchase": "id ajustar_deuda total_cd total_mc pagado pagado_mc tasa_deuda".split(),
    "Client": "cedula consumos_local consumos_mc deuda deuda_mc".split(),
    "Company": "ajustar_deuda valor_cambiario monto_equivalente_venta monto_equivalente_compra"
    " moneda_cambio precio_otra_moneda".split(),
    "SaleRow": "st_cd_fact subtotal_base_imp st_cd_fact_mc subtotal_base_imp_mc total_cd total_mc deuda"
    " deuda_mc".split(),
    "Line": ["subtotal_mc"],
    "PaymentType": ["decimales"],
    "Payment": ["pagado_mc"],
}


def _plain(name, fields):
    def __init__(self, **values):
        for field in fields:
            setattr(self, field, values.pop(field, None))
        if values:
            raise TypeError("%s has no fields %s" % (name, sorted(values)))

    return type(name, (), {"__init__": __init__})


def _slots_kind():
    return {name: _record(name, fields) for name, fields in RECORDS.items()}


def _plain_kind():
    return {name: _plain(name, fields) for name, fields in RECORDS.items()}


def setup_django():
    """The example's settings, in this process; no database is opened (from_db reads none)."""
    example = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "example")
    if example not in sys.path:
        sys.path.insert(0, example)
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "demo_site.settings")
    if "MODELS_CONTROL_SQLITE" not in os.environ:
        os.environ.pop("MODELS_CONTROL_DB", None)
        os.environ["MODELS_CONTROL_SQLITE"] = ":memory:"
    import django
    from django.apps import apps

    if not apps.ready:
        django.setup()


def _from_db(model, fields, figures, values):
    """model as the ORM makes a fetched row: every concrete field, then the figures among
    values set as the ORM sets annotations or, in the "cached" state, stored in __dict__
    as cached_property stores a computed one (which materialises the dictionary)."""
    names = [f.attname for f in model._meta.concrete_fields]
    unknown = set(values) - set(names) - set(figures)
    if unknown:
        raise TypeError("%s has no fields %s" % (model.__name__, sorted(unknown)))
    row = [values.get(n, fields.get(n)) for n in names]
    obj = model.from_db("default", names, row)
    stored = {f: values.get(f) for f in figures}
    if R.get("state") == "cached":
        if stored:
            obj.__dict__.update(stored)
    else:
        for f, v in stored.items():
            setattr(obj, f, v)
    return obj


def _models_kind():
    setup_django()
    from inventarios.models import DetallePago, DetalleVenta, Empresa, Tipo_Pago, Venta, Compra, Cliente

    def maker(model, fields=(), figures=(), defaults=None, rename=None):
        rename = rename or {}
        base = dict(defaults or {})

        def make(**values):
            values = {rename.get(k, k): v for k, v in values.items()}
            return _from_db(model, base, [f for f in figures if f in values], values)

        make.model = model
        return make

    sale_figures = "total_sd total_sd_nota total_cd_sin_ret no_gravadas total_cd total_mc pagado_mc".split()
    return {
        "Sale": maker(Venta, figures=sale_figures),
        "Purchase": maker(Compra, figures="total_mc pagado pagado_mc".split()),
        "Client": maker(Cliente, figures="consumos_local consumos_mc deuda deuda_mc".split()),
        "Company": maker(Empresa),
        "SaleRow": maker(Venta, figures="total_cd total_mc deuda deuda_mc".split()),
        "Line": maker(DetalleVenta),
        "PaymentType": maker(Tipo_Pago),
        # DetallePago.pagado_mc is a property: the exchange amount less no change given.
        "Payment": maker(DetallePago, rename={"pagado_mc": "monto_moneda_cambio"}),
    }


_KIND_MAKERS = {"slots": _slots_kind, "plain": _plain_kind, "models": _models_kind}
_made = {}
R = {}


def use(kind):
    """Makes the record constructors below build hosts of kind."""
    if kind not in _made:
        _made[kind] = _KIND_MAKERS[kind]()
    R.clear()
    R.update(_made[kind])
    R["kind"] = kind


def Sale(**v):
    return R["Sale"](**v)


def Purchase(**v):
    return R["Purchase"](**v)


def Client(**v):
    return R["Client"](**v)


def Company(**v):
    return R["Company"](**v)


def SaleRow(**v):
    return R["SaleRow"](**v)


def Line(**v):
    return R["Line"](**v)


def PaymentType(**v):
    return R["PaymentType"](**v)


def Payment(**v):
    return R["Payment"](**v)


def fields(obj):
    """The names of obj's record fields, which the benchmark may change."""
    slots = getattr(type(obj), "__slots__", None)
    if slots is not None and not hasattr(obj, "__dict__"):
        return list(slots)
    return [k for k in vars(obj) if not k.startswith("_")]


@contextlib.contextmanager
def decimals_changed(obj):
    """Every Decimal field of obj changed in place for the block, then restored:
    scaled, and shifted by a different amount each, so no difference of two stays put
    (a figure that kept a value from an earlier call would show)."""
    saved = {name: getattr(obj, name) for name in fields(obj)}
    try:
        for k, (name, value) in enumerate(saved.items()):
            if isinstance(value, D):
                setattr(obj, name, value * D("1.5") + D(k + 1) / 100)
        yield
    finally:
        for name, value in saved.items():
            setattr(obj, name, value)


def kind_cases(kind, build):
    """build() (cases or checks) on hosts of kind; model instances twice: as the ORM
    hands them out, with the figures set as it sets a query's annotations (setattr,
    the dictionary left as the interpreter keeps it), and once more with the figures
    stored as cached_property stores a computed one, named "... (cached)"."""
    use(kind)
    if kind != "models":
        return build()
    out = []
    for state, suffix in (("orm", ""), ("cached", " (cached)")):
        R["state"] = state
        for case in build():
            case.name += suffix
            out.append(case)
    return out


Model = _record("Model", ["objects", "DoesNotExist"])
Manager = _record("Manager", ["filter", "all"])
ConfHost = _record("ConfHost", ["simbol", "decimales_mc", "valor_cobro_mc", "valor_cambio_mc"])
Connection = _record("Connection", ["cursor"])
Cursor = _record("Cursor", ["execute", "fetchone"])


class NoRows(Exception):
    """The payment-type model's DoesNotExist; never raised by these hosts."""


def returning(value):
    """A C-level callable of no arguments that returns value."""
    return itertools.repeat(value).__next__


def query_set(rows):
    """A class whose call takes the filter's keywords and gives a query set over rows:
    true when rows is not empty, rows[0] for [0], iteration over rows, len(rows) for
    count(), and aggregate(**sums) giving the dict of the sums as Sum left them."""
    rows = list(rows)
    return type(
        "QuerySet",
        (dict,),
        {
            "__slots__": (),
            "__bool__": returning(bool(rows)),
            "__getitem__": rows.__getitem__,
            "__iter__": rows.__iter__,
            "count": returning(len(rows)),
            "aggregate": dict,
        },
    )


def counting_query_set(n):
    """A filter for positional Q objects and keywords whose count() is n: a partial
    subclass, as partial takes any arguments once the first is callable."""
    return type("CountingQuerySet", (partial,), {"__slots__": (), "count": returning(n)})


class NegatedQ(dict):
    """Q(**lookups) keeps the lookups; ~ gives a callable, so that the counting
    query set can take it as its first argument."""

    __slots__ = ()
    __invert__ = returning(len)


def model(filter=None, all=None):
    return Model(objects=Manager(filter=filter, all=all), DoesNotExist=NoRows)


def first_row_model(row):
    """Empresa: objects.all() gives a list whose [0] is row."""
    return model(all=returning([row]))


def conf(simbol="Bs ", decimales_mc=2, valor_cobro_mc=D("36.50"), valor_cambio_mc=D("36.50")):
    # Each callable is called with "": dict.get of a one-entry dict answers it.
    return ConfHost(
        simbol={"": simbol}.get,
        decimales_mc={"": decimales_mc}.get,
        valor_cobro_mc={"": valor_cobro_mc}.get,
        valor_cambio_mc={"": valor_cambio_mc}.get,
    )


def connection(row):
    """connection.cursor() gives a context manager whose __enter__ gives a cursor
    whose fetchone() gives row. The context manager is a class whose __enter__ and
    __exit__ are C-level callables found on the type as the with statement wants:
    __exit__ is slice, which takes the three Nones and returns a true value that only
    matters if execute or fetchone raised, which they never do here."""
    cursor = Cursor(execute={}.get, fetchone=returning(row))
    manager = type("CursorContext", (), {"__slots__": (), "__enter__": returning(cursor), "__exit__": slice})
    return Connection(cursor=returning(manager()))


def sums(**values):
    """Sum(field) gives the sum that the database would give for field, so that
    aggregate(suma_p=Sum("monto")) is {"suma_p": that sum}."""
    return values.__getitem__


# Django's intcomma with localisation off groups by threes with commas, as this does.
intcomma = "{:,}".format


class Case:
    """One call of one figure: where the method lives, its arguments and the
    module-level names that the call looks up."""

    def __init__(self, name, cls, method, args, connection=None, Sum=None, Q=NegatedQ):
        self.name = name
        self.cls = cls
        self.method = method
        self.args = args
        self.names = {"connection": connection, "Sum": Sum, "Q": Q, "intcomma": intcomma}


def sale(**values):
    base = dict(
        id=1042,
        factura=None,
        nota_entrega=None,
        total_sd=D("162.00"),
        desc=D("12.35"),
        total_sd_nota=D("40.00"),
        desc_nota=D("1.20"),
        total_cd_sin_ret=D("162.00"),
        iva=D("12.00"),
        no_gravadas=D("50.00"),
        total_cd=D("3650.00"),
        total_mc=D("100.00"),
        pagado_mc=D("40.00"),
        tasa=D("35.80"),
    )
    base.update(values)
    return Sale(**base)


def company(**values):
    base = dict(
        ajustar_deuda=True,
        valor_cambiario=D("36.50"),
        monto_equivalente_venta=True,
        monto_equivalente_compra=True,
        moneda_cambio="USD ",
        precio_otra_moneda=True,
    )
    base.update(values)
    return Company(**base)


def purchase(**values):
    base = dict(
        id=77,
        ajustar_deuda=True,
        total_cd=D("7300.00"),
        total_mc=D("200.00"),
        pagado=D("1825.50"),
        pagado_mc=D("50.00"),
        tasa_deuda=D("36.50"),
    )
    base.update(values)
    return Purchase(**base)


def client(**values):
    base = dict(
        cedula="V-12345678",
        consumos_local=D("1234567.89"),
        consumos_mc=D("33823.78"),
        deuda=D("2190.00"),
        deuda_mc=D("60.00"),
    )
    base.update(values)
    return Client(**base)


def cases():
    """Every method at least once; the five balance figures in both debt regimes;
    one failed guard."""
    V, VP, CP, CL = "venta_func", "venta_property", "compra_property", "cliente_property"
    out = []
    add = out.append

    # Sale totals and the replacement check.
    add(Case("_mm", V, "_mm", (sale(factura=15), model(filter="1".format))))
    add(Case("_mm[nota]", V, "_mm", (sale(nota_entrega=9), model(filter="1".format))))
    add(Case("_get_total", VP, "_get_total", (sale(),), connection=connection((D("1234.5650"),))))
    add(Case("_get_total[no id]", VP, "_get_total", (sale(id=None),), connection=connection((None,))))
    add(Case("_get_total_nota", VP, "_get_total_nota", (sale(),), connection=connection((D("80.0000"),))))
    lines = [Line(subtotal_mc=D(x)) for x in ("10.1234", "20.5050", "3.3333")]
    add(
        Case(
            "_get_total_mc",
            VP,
            "_get_total_mc",
            (sale(), model(filter=query_set([PaymentType(decimales=2)])), model(filter=query_set(lines))),
        )
    )
    add(Case("_get_total_desc", VP, "_get_total_desc", (sale(total_sd=D("100.00"), desc=D("12.345")),)))
    add(Case("_get_total_desc_nota", VP, "_get_total_desc_nota", (sale(),)))

    # Exempt amounts.
    add(Case("_get_exento", VP, "_get_exento", (sale(),), connection=connection((D("2.675"),))))
    row = SaleRow(
        st_cd_fact=112.0,
        subtotal_base_imp=D("100.00"),
        st_cd_fact_mc=D("11.20"),
        subtotal_base_imp_mc=D("10.00"),
    )
    add(Case("_get_exento_fact", VP, "_get_exento_fact", (sale(), model(filter=query_set([row])))))
    add(Case("_get_exento_fact_mc", VP, "_get_exento_fact_mc", (sale(), model(filter=query_set([row])))))

    # Tax bases and VAT: 162.00 at 12 % with 50.00 exempt.
    exempt = connection((D("50.00"),))
    for method in ("_get_stotal_sd", "_get_stotal_cd", "_get_stotal_base_imp", "_get_no_gravadas", "_get_iva"):
        add(Case(method, VP, method, (sale(),), connection=exempt))

    # Payments.
    paid = sums(monto=D("100.004"), monto_moneda_cambio=D("100.00"), pagovariante_mc=D("2.50"))
    payments = model(filter=query_set([Payment(pagado_mc=D(x)) for x in ("10.50", "4.25", "30.00")]))
    add(Case("_get_pagado", VP, "_get_pagado", (sale(), model(filter=query_set([]))), Sum=paid))
    add(Case("_get_pagado_mc", VP, "_get_pagado_mc", (sale(), model(filter=query_set([]))), Sum=paid))
    add(Case("_get_pagado_exacto_mc", VP, "_get_pagado_exacto_mc", (sale(), payments)))

    # Sale balances. Adjusted: re-valued at a moved rate, exchange part shown
    # (divided by the collection rate). Plain: total less the payments' sum.
    adjusted = first_row_model(company(ajustar_deuda=True))
    plain = first_row_model(company(ajustar_deuda=False))
    local_paid = sums(monto=D("1460.00"))
    no_payments = model(filter=query_set([]))
    for method in ("_get_resta", "_get_resta_mc", "_get_resta_f"):
        add(Case(method + "[adjusted]", VP, method, (sale(), conf(), adjusted, no_payments), Sum=local_paid))
        add(Case(method + "[plain]", VP, method, (sale(), conf(), plain, no_payments), Sum=local_paid))

    # Purchases.
    add(Case("compra._get_total_mc", CP, "_get_total_mc", (purchase(),), connection=connection((D("10.015"),))))
    purchase_paid = sums(monto=D("40.004"), monto_moneda_cambio=D("100.004"))
    add(Case("compra._get_pagado", CP, "_get_pagado", (purchase(), no_payments), Sum=purchase_paid))
    add(Case("compra._get_pagado_mc", CP, "_get_pagado_mc", (purchase(), no_payments), Sum=purchase_paid))
    for regime, flag in (("adjusted", True), ("plain", False)):
        add(
            Case(
                "compra._get_resta[%s]" % regime,
                CP,
                "_get_resta",
                (purchase(ajustar_deuda=flag), first_row_model(company()), no_payments),
            )
        )
        add(
            Case(
                "compra._get_resta_f[%s]" % regime,
                CP,
                "_get_resta_f",
                (purchase(ajustar_deuda=flag), conf(), first_row_model(company()), no_payments),
            )
        )

    # Clients.
    rows = [
        SaleRow(total_cd=D(a), total_mc=D(b), deuda=D(c), deuda_mc=D(d))
        for a, b, c, d in (
            ("3650.00", "100.00", "2190.00", "60.00"),
            ("1825.00", "50.00", "0.00", "0.00"),
            ("-365.00", "-10.00", "-365.00", "-10.00"),
        )
    ]
    sales = model(filter=query_set(rows))
    add(Case("_get_ncompras", CL, "_get_ncompras", (client(), model(filter=counting_query_set(2)))))
    for method in ("_get_consumos_local", "_get_consumos_mc", "_get_deuda", "_get_deuda_mc"):
        add(Case(method, CL, method, (client(), sales)))
    for method in ("_get_consumos", "_get_por_cancelar"):
        add(Case(method, CL, method, (client(), model(), first_row_model(company()), conf())))
    return out


def checks():
    """More paths, checked for agreement in every mode but not timed: failed guards,
    empty and zero sums, the other branches of the balances and texts, and errors."""
    V, VP, CP, CL = "venta_func", "venta_property", "compra_property", "cliente_property"
    out = []
    add = out.append
    none_row = connection((None,))
    zero_row = connection((D("0.00"),))
    empty = model(filter=query_set([]))

    add(Case("_mm[no numbers]", V, "_mm", (sale(), model(filter="1".format))))
    add(Case("_mm[unmatched]", V, "_mm", (sale(factura=15, nota_entrega=9), model(filter="".format))))
    for method in ("_get_total", "_get_total_nota", "_get_exento", "_get_stotal_sd", "_get_stotal_cd",
                   "_get_stotal_base_imp", "_get_no_gravadas", "_get_iva"):
        add(Case(method + "[NULL]", VP, method, (sale(),), connection=none_row))
        add(Case(method + "[zero]", VP, method, (sale(),), connection=zero_row))
    for method in ("_get_stotal_sd", "_get_stotal_cd", "_get_no_gravadas"):
        add(Case(method + "[no total]", VP, method, (sale(total_sd=None, total_cd_sin_ret=D("0.00")),)))
    add(Case("_get_stotal_sd[int rate]", VP, "_get_stotal_sd", (sale(iva=12),), connection=none_row))
    lines = model(filter=query_set([Line(subtotal_mc=D("10.5")), Line(subtotal_mc=D("2.4"))]))
    add(Case("_get_total_mc[no type]", VP, "_get_total_mc", (sale(), empty, lines)))
    add(Case("_get_total_mc[0 places]", VP, "_get_total_mc",
             (sale(), model(filter=query_set([PaymentType(decimales=0)])), lines)))
    add(Case("_get_total_mc[no lines]", VP, "_get_total_mc", (sale(), empty, empty)))
    add(Case("_get_total_desc[None]", VP, "_get_total_desc", (sale(desc=None),)))
    add(Case("_get_exento_fact[no row]", VP, "_get_exento_fact", (sale(), empty)))

    nothing = sums(monto=None, monto_moneda_cambio=None, pagovariante_mc=None)
    no_change = sums(monto=D("5"), monto_moneda_cambio=D("30.00"), pagovariante_mc=None)
    for method in ("_get_pagado", "_get_pagado_mc"):
        add(Case(method + "[no payments]", VP, method, (sale(), empty), Sum=nothing))
    add(Case("_get_pagado_mc[no change]", VP, "_get_pagado_mc", (sale(), empty), Sum=no_change))
    add(Case("_get_pagado_exacto_mc[none]", VP, "_get_pagado_exacto_mc", (sale(), empty)))

    def balance(name, method, request, company_values, sum_=D("1460.00"), **conf_values):
        add(Case("%s[%s]" % (method, name), VP, method,
                 (request, conf(**conf_values), first_row_model(company(**company_values)), empty),
                 Sum=sums(monto=sum_)))

    for method in ("_get_resta", "_get_resta_mc", "_get_resta_f"):
        add(Case(method + "[no id]", VP, method, (sale(id=None), conf(), first_row_model(company()), empty)))
        add(Case(method + "[no company]", VP, method, (sale(), conf(), model(all=returning([])), empty)))
        unchanged = sale(pagado_mc=D("0.00"), tasa=D("36.50"), total_cd=D("12.999"))
        balance("unchanged", method, unchanged, {})
        balance("settled", method, sale(pagado_mc=D("100.00")), {})
        balance("settled, rate 0", method, sale(pagado_mc=D("100.00")), {}, valor_cobro_mc=D("0"))
        balance("rate 0", method, sale(), {}, valor_cobro_mc=D("0"))
        balance("owes -0.40", method, sale(total_mc=D("40.00"), pagado_mc=D("40.01"), tasa=D("36.50")),
                {"valor_cambiario": D("40")})
        balance("plain, overpaid", method, sale(), {"ajustar_deuda": False}, sum_=D("3650.40"))
        balance("plain, owes -1.50", method, sale(), {"ajustar_deuda": False}, sum_=D("3651.50"))
        balance("plain, no payments", method, sale(), {"ajustar_deuda": False}, sum_=None)
        balance("plain, rate 0", method, sale(), {"ajustar_deuda": False, "valor_cambiario": D("0")})
        balance("plain, unpaid", method, sale(pagado_mc=D("0")), {"ajustar_deuda": False})
        balance("no exchange", method, sale(), {"monto_equivalente_venta": False})
        balance("plain, no exchange", method, sale(), {"ajustar_deuda": False, "monto_equivalente_venta": False})
        balance("0 places", method, sale(), {}, decimales_mc=0)

    add(Case("compra._get_total_mc[NULL]", CP, "_get_total_mc", (purchase(),), connection=none_row))
    add(Case("compra._get_total_mc[float]", CP, "_get_total_mc", (purchase(),), connection=connection((2.675,))))
    add(Case("compra._get_total_mc[int]", CP, "_get_total_mc", (purchase(),), connection=connection((12,))))
    for method in ("_get_pagado", "_get_pagado_mc"):
        add(Case("compra.%s[no payments]" % method, CP, method, (purchase(), empty), Sum=nothing))
        add(Case("compra.%s[no id]" % method, CP, method, (purchase(id=None), empty), Sum=nothing))
    for name, values, company_values in (
        ("rate 0", dict(tasa_deuda=D("0")), {}),
        ("settled", dict(pagado_mc=D("200.00")), {}),
        ("owes -0.50", dict(ajustar_deuda=False, pagado=D("7300.50")), {}),
        ("owes -1.50", dict(ajustar_deuda=False, pagado=D("7301.50")), {}),
        ("plain, rate 0", dict(ajustar_deuda=False), {"valor_cambiario": D("0")}),
        ("plain, half even", dict(ajustar_deuda=False, total_cd=D("10.665"), pagado=D("8")), {}),
        ("no exchange", {}, {"monto_equivalente_compra": False}),
        ("plain, no exchange", dict(ajustar_deuda=False), {"monto_equivalente_compra": False}),
        ("no id", dict(id=None), {}),
    ):
        add(Case("compra._get_resta[%s]" % name, CP, "_get_resta",
                 (purchase(**values), first_row_model(company(**company_values)), empty)))
        add(Case("compra._get_resta_f[%s]" % name, CP, "_get_resta_f",
                 (purchase(**values), conf(), first_row_model(company(**company_values)), empty)))

    no_sales = model(filter=query_set([]))
    for method in ("_get_consumos_local", "_get_consumos_mc", "_get_deuda", "_get_deuda_mc"):
        add(Case(method + "[no sales]", CL, method, (client(), no_sales)))
        add(Case(method + "[no cedula]", CL, method, (client(cedula=None), no_sales)))
    add(Case("_get_ncompras[none]", CL, "_get_ncompras", (client(), model(filter=counting_query_set(0)))))
    for method, local in (("_get_consumos", "consumos_local"), ("_get_por_cancelar", "deuda")):
        for name, value, switch in (
            ("-0.50", D("-0.50"), True),
            ("-1.50", D("-1.50"), True),
            ("12.999", D("12.999"), True),
            ("int", 0, True),
            ("plain text", D("109.50"), False),
            ("plain zero", 0, False),
        ):
            add(Case("%s[%s]" % (method, name), CL, method,
                     (client(**{local: value}), model(), first_row_model(company(precio_otra_moneda=switch)), conf())))
        add(Case(method + "[no cedula]", CL, method, (client(cedula=None), model(), first_row_model(company()), conf())))
    return out
