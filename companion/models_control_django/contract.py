"""What each of the module's 32 methods reads of its host: the one table the
checks, the docs and the tests go by.

Each entry is keyed by the method's qualified name ("venta_property._get_resta").
``instance`` lists the attributes read on the instance (the model that serves
the figure); ``models`` what is used of each model passed as an argument, by
parameter name; ``conf`` the callables of ``Conf``, each called with "";
``sql`` the tables and columns of the raw statements. tests/test_contract.py
runs every method on recording hosts and requires exactly these reads.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any, Mapping

import models_control

SALE_LINES = "inventarios_detalleventa"
PURCHASE_LINES = "inventarios_detallecompra"


@dataclass(frozen=True)
class Use:
    """What a method uses of one model class it receives."""

    # filter() and Q() keywords: field names or their attnames ("venta_id").
    keywords: tuple[str, ...] = ()
    # Fields summed in the database with Sum().
    sums: tuple[str, ...] = ()
    # Attributes read on the rows it fetches (fields, properties or figures).
    rows: tuple[str, ...] = ()

    @property
    def fields(self) -> tuple[str, ...]:
        """The names the database must know: keywords and summed fields."""
        return self.keywords + self.sums


@dataclass(frozen=True, eq=False)  # one per method: compared and hashed by identity
class Contract:
    mixin: str
    name: str
    # Parameters after request, in order.
    parameters: tuple[str, ...]
    instance: tuple[str, ...]
    models: Mapping[str, Use] = field(default_factory=dict)
    conf: tuple[str, ...] = ()
    sql: Mapping[str, tuple[str, ...]] = field(default_factory=dict)

    @property
    def qualname(self) -> str:
        return f"{self.mixin}.{self.name}"

    @property
    def method(self) -> Any:
        return vars(getattr(models_control, self.mixin))[self.name]

    @property
    def empresa(self) -> tuple[str, ...]:
        """Fields of the first company row it reads (empty when it takes no Empresa)."""
        use = self.models.get("Empresa")
        return use.rows if use else ()


def _c(mixin: str, name: str, parameters: str, instance: str, conf: str = "",
       sql: Mapping[str, str] | None = None, **models: Use) -> Contract:
    return Contract(mixin, name, tuple(parameters.split()), tuple(instance.split()),
                    MappingProxyType(models), tuple(conf.split()),
                    MappingProxyType({t: tuple(c.split()) for t, c in (sql or {}).items()}))


_COMPANY_SALE = "ajustar_deuda valor_cambiario"
_BALANCE = "id total_mc pagado_mc tasa total_cd"
_EXEMPT_NET = {SALE_LINES: "precio cantidad descuento exento_iva venta_id"}
_PURCHASE_BALANCE = "id ajustar_deuda total_mc pagado_mc tasa_deuda total_cd pagado"

_TABLE = [
    _c("venta_func", "_mm", "Venta", "id factura nota_entrega",
       Venta=Use(keywords=("factura_anulada",))),
    _c("venta_property", "_get_total", "", "id",
       sql={SALE_LINES: "precio cantidad venta_id"}),
    _c("venta_property", "_get_total_nota", "", "id",
       sql={SALE_LINES: "precio cantidad_nota venta_id"}),
    _c("venta_property", "_get_total_mc", "Tipo_Pago DetalleVenta", "id",
       Tipo_Pago=Use(keywords=("moneda_cambio",), rows=("decimales",)),
       DetalleVenta=Use(keywords=("venta_id",), rows=("subtotal_mc",))),
    _c("venta_property", "_get_exento", "", "id", sql=_EXEMPT_NET),
    _c("venta_property", "_get_exento_fact", "Venta", "id",
       Venta=Use(keywords=("id",), rows=("st_cd_fact", "subtotal_base_imp"))),
    _c("venta_property", "_get_exento_fact_mc", "Venta", "id",
       Venta=Use(keywords=("id",), rows=("st_cd_fact_mc", "subtotal_base_imp_mc"))),
    _c("venta_property", "_get_total_desc", "", "id total_sd desc"),
    _c("venta_property", "_get_total_desc_nota", "", "id total_sd_nota desc_nota"),
    _c("venta_property", "_get_stotal_sd", "", "id total_sd iva",
       sql={SALE_LINES: "precio cantidad exento_iva venta_id"}),
    _c("venta_property", "_get_stotal_cd", "", "id total_cd_sin_ret iva", sql=_EXEMPT_NET),
    _c("venta_property", "_get_stotal_base_imp", "", "id total_cd_sin_ret iva no_gravadas", sql=_EXEMPT_NET),
    _c("venta_property", "_get_no_gravadas", "", "id total_cd_sin_ret", sql=_EXEMPT_NET),
    _c("venta_property", "_get_iva", "", "id total_cd_sin_ret iva", sql=_EXEMPT_NET),
    _c("venta_property", "_get_resta", "Conf Empresa DetallePago", _BALANCE,
       conf="valor_cobro_mc valor_cambio_mc",
       Empresa=Use(rows=tuple(_COMPANY_SALE.split())),
       DetallePago=Use(keywords=("venta_id",), sums=("monto",))),
    _c("venta_property", "_get_resta_mc", "Conf Empresa DetallePago", _BALANCE,
       conf="decimales_mc valor_cobro_mc valor_cambio_mc",
       Empresa=Use(rows=tuple(_COMPANY_SALE.split())),
       DetallePago=Use()),
    _c("venta_property", "_get_resta_f", "Conf Empresa DetallePago", _BALANCE,
       conf="decimales_mc valor_cobro_mc valor_cambio_mc simbol",
       Empresa=Use(rows=tuple(_COMPANY_SALE.split()) + ("monto_equivalente_venta", "moneda_cambio")),
       DetallePago=Use(keywords=("venta_id",), sums=("monto",))),
    _c("venta_property", "_get_pagado", "DetallePago", "id",
       DetallePago=Use(keywords=("venta_id",), sums=("monto",))),
    _c("venta_property", "_get_pagado_mc", "DetallePago", "id",
       DetallePago=Use(keywords=("venta_id",), sums=("monto_moneda_cambio", "pagovariante_mc"))),
    _c("venta_property", "_get_pagado_exacto_mc", "DetallePago", "id",
       DetallePago=Use(keywords=("venta_id",), rows=("pagado_mc",))),
    _c("compra_property", "_get_total_mc", "", "id",
       sql={PURCHASE_LINES: "precio_moneda_cambio cantidad compra_id"}),
    _c("compra_property", "_get_pagado", "DetallePagoCompra", "id",
       DetallePagoCompra=Use(keywords=("compra_id",), sums=("monto",))),
    _c("compra_property", "_get_pagado_mc", "DetallePagoCompra", "id",
       DetallePagoCompra=Use(keywords=("compra_id",), sums=("monto_moneda_cambio",))),
    _c("compra_property", "_get_resta", "Empresa DetallePagoCompra", _PURCHASE_BALANCE,
       Empresa=Use(), DetallePagoCompra=Use()),
    _c("compra_property", "_get_resta_f", "Conf Empresa DetallePagoCompra", _PURCHASE_BALANCE,
       conf="simbol",
       Empresa=Use(rows=("monto_equivalente_compra", "valor_cambiario", "moneda_cambio")),
       DetallePagoCompra=Use()),
    _c("cliente_property", "_get_ncompras", "Venta", "cedula",
       Venta=Use(keywords=("documento", "cedula"))),
    _c("cliente_property", "_get_consumos_local", "Venta", "cedula",
       Venta=Use(keywords=("cedula",), rows=("total_cd",))),
    _c("cliente_property", "_get_consumos_mc", "Venta", "cedula",
       Venta=Use(keywords=("cedula",), rows=("total_mc",))),
    _c("cliente_property", "_get_consumos", "Cliente Empresa Conf", "cedula consumos_local consumos_mc",
       conf="simbol", Cliente=Use(), Empresa=Use(rows=("precio_otra_moneda", "moneda_cambio"))),
    _c("cliente_property", "_get_deuda", "Venta", "cedula",
       Venta=Use(keywords=("cedula",), rows=("deuda",))),
    _c("cliente_property", "_get_deuda_mc", "Venta", "cedula",
       Venta=Use(keywords=("cedula",), rows=("deuda_mc",))),
    _c("cliente_property", "_get_por_cancelar", "Cliente Empresa Conf", "cedula deuda deuda_mc",
       conf="simbol", Cliente=Use(), Empresa=Use(rows=("precio_otra_moneda", "moneda_cambio"))),
]

CONTRACTS: Mapping[str, Contract] = MappingProxyType({c.qualname: c for c in _TABLE})

MIXINS = ("venta_func", "venta_property", "compra_property", "cliente_property")

# Parameters that receive a model class; the others (Conf) receive any object.
MODEL_PARAMETERS = frozenset({"Venta", "DetalleVenta", "Tipo_Pago", "DetallePago",
                              "DetallePagoCompra", "Empresa", "Cliente"})


def contract_of(method: Any) -> Contract | None:
    """The entry of one of the module's method objects, None for anything else."""
    name = getattr(method, "__qualname__", None)
    found = CONTRACTS.get(name) if isinstance(name, str) else None
    return found if found is not None and found.method is method else None


def method_names() -> frozenset[str]:
    return frozenset(c.name for c in _TABLE)


# The method whose figure a host serves under an attribute name that other
# figures read, by the side (sale, purchase, client) of the instance that
# serves it; what the check's hints suggest when such an attribute is missing.
SERVED_BY: Mapping[tuple[str, str], str] = MappingProxyType({
    ("venta", "total_sd"): "venta_property._get_total",
    ("venta", "total_sd_nota"): "venta_property._get_total_nota",
    ("venta", "total_cd_sin_ret"): "venta_property._get_total_desc",
    ("venta", "no_gravadas"): "venta_property._get_no_gravadas",
    ("venta", "total_mc"): "venta_property._get_total_mc",
    ("venta", "pagado_mc"): "venta_property._get_pagado_mc",
    ("venta", "deuda"): "venta_property._get_resta",
    ("venta", "deuda_mc"): "venta_property._get_resta_mc",
    ("compra", "total_mc"): "compra_property._get_total_mc",
    ("compra", "pagado"): "compra_property._get_pagado",
    ("compra", "pagado_mc"): "compra_property._get_pagado_mc",
    ("cliente", "consumos_local"): "cliente_property._get_consumos_local",
    ("cliente", "consumos_mc"): "cliente_property._get_consumos_mc",
    ("cliente", "deuda"): "cliente_property._get_deuda",
    ("cliente", "deuda_mc"): "cliente_property._get_deuda_mc",
})


def side(mixin: str) -> str:
    """"venta", "compra" or "cliente": the kind of instance a mixin's methods take."""
    return mixin.split("_")[0]


@dataclass(frozen=True)
class FieldKind:
    """The kinds of model field an attribute may be for the figures to compute
    with it: what a method does with the value decides."""

    # "venta" or "compra": the instance of that side; a parameter name: the rows
    # (or the first row) of the model passed there; a line table: its column.
    where: str
    attribute: str
    # Of "decimal", "float", "integer", "boolean", "text".
    kinds: frozenset[str]
    # The field to suggest, and why another kind fails.
    field: str
    why: str


def _k(where: str, attribute: str, kinds: str, field: str, why: str) -> FieldKind:
    return FieldKind(where, attribute, frozenset(kinds.split()), field, why)


_DECIMAL = "DecimalField (e.g. max_digits=14, decimal_places=2)"
_RATE = "DecimalField (e.g. max_digits=14, decimal_places=4)"
# Why a float amount gives wrong money, by how the figures use it.
_CONVERTED = ("it is turned into a Decimal, which keeps a float's binary error (Decimal(0.1) is "
              "0.1000000000000000055...): the figure is off by fractions of a cent, or rounds to the wrong one")
_SUMMED = ("it is summed with Sum() and the sum turned into a Decimal: float columns add in binary floating point "
           "(0.1 + 0.2 is 0.30000000000000004), and the unrounded figures show the error")
_IN_SQL = ("the raw SQL sums it in the database, in binary floating point for a float column: the totals and tax "
           "figures built on the sums carry the error")

FIELD_KINDS: tuple[FieldKind, ...] = (
    # The sale
    _k("venta", "iva", "decimal", "DecimalField (e.g. max_digits=5, decimal_places=2)",
       "Decimals are divided by iva / 100 + 1, which an int or float rate makes a float: TypeError"),
    _k("venta", "tasa", "decimal integer", _RATE,
       "the adjusted-debt balances compare it exactly with the company's Decimal valor_cambiario (the "
       "unchanged-rate test), which a float equals only when it is a binary fraction (36.5, never 36.47): an "
       "unpaid sale is then re-valued instead of showing its total, wrong money with no error"),
    _k("venta", "desc", "decimal integer", _DECIMAL, _CONVERTED),
    _k("venta", "desc_nota", "decimal integer", _DECIMAL, _CONVERTED),
    _k("venta", "total_cd", "decimal integer", _DECIMAL, _CONVERTED),
    _k("Venta", "st_cd_fact", "float integer", "FloatField",
       "a float is subtracted from it, which a Decimal refuses with TypeError"),
    # The sale's lines and payments
    _k(SALE_LINES, "precio", "decimal integer", _DECIMAL, _IN_SQL),
    _k(SALE_LINES, "cantidad", "decimal integer", _DECIMAL, _IN_SQL),
    _k(SALE_LINES, "cantidad_nota", "decimal integer", _DECIMAL, _IN_SQL),
    _k(SALE_LINES, "descuento", "decimal integer", _DECIMAL, _IN_SQL),
    _k(SALE_LINES, "exento_iva", "boolean", "BooleanField",
       "the raw SQL tests it as a condition ('where exento_iva and ...'), which PostgreSQL accepts only of "
       "a boolean column"),
    _k("DetalleVenta", "subtotal_mc", "decimal integer", "DecimalField (e.g. max_digits=16, decimal_places=4)",
       "each line's is rounded to the payment type's places before they are summed, and round() rounds a float "
       "by its binary value (round(2.675, 2) is 2.67)"),
    _k("DetallePago", "monto", "decimal integer", _DECIMAL, _SUMMED),
    _k("DetallePago", "monto_moneda_cambio", "decimal integer", _DECIMAL, _SUMMED),
    _k("DetallePago", "pagovariante_mc", "decimal integer", _DECIMAL, _SUMMED),
    _k("Tipo_Pago", "decimales", "integer", "PositiveSmallIntegerField",
       "amounts are rounded to that many places, and round() takes only an int count (TypeError)"),
    # The company
    _k("Empresa", "valor_cambiario", "decimal integer", _RATE,
       "Decimal balances are multiplied or divided by it, which a float refuses with TypeError"),
    _k("Empresa", "moneda_cambio", "text", "CharField",
       "it is joined with + to the text of the exchange amount, which needs a str"),
    # The purchase
    _k("compra", "tasa_deuda", "decimal integer", _RATE,
       "the Decimal balance is multiplied by it, which a float refuses with TypeError"),
    _k("compra", "total_cd", "decimal integer", _DECIMAL, _CONVERTED),
    _k(PURCHASE_LINES, "precio_moneda_cambio", "decimal integer", _DECIMAL, _IN_SQL),
    _k(PURCHASE_LINES, "cantidad", "decimal integer", _DECIMAL, _IN_SQL),
    _k("DetallePagoCompra", "monto", "decimal integer", _DECIMAL, _SUMMED),
    _k("DetallePagoCompra", "monto_moneda_cambio", "decimal integer", _DECIMAL, _SUMMED),
)

# Fields one method subtracts from each other as they come: a Decimal and a
# float do not mix (parameter, minuend, subtrahend).
SUBTRACTED: tuple[tuple[str, str, str], ...] = (("Venta", "st_cd_fact_mc", "subtotal_base_imp_mc"),)
