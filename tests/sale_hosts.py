"""Journalling hosts for the sale balances and the sale balance text.

A company row, a configuration class and a sale built from hosts.Obj, so that a test
can read back every attribute read, configuration call and query in order.
"""

from decimal import Decimal as D

from django.contrib.humanize.templatetags.humanize import intcomma

import models_control as mc
from hosts import FakeModel, Obj

vp = mc.venta_property

COMPANY = dict(ajustar_deuda=True, valor_cambiario=D("4.5"), monto_equivalente_venta=True, moneda_cambio="USD ")
# pagado_mc 0 and the sale's rate equal to the company's: the unchanged-rate test holds
SALE = dict(id=7, total_mc=D("100"), pagado_mc=D("40"), tasa=D("4.5"), total_cd=D("450.00"))
CONF = dict(simbol="Bs ", decimales_mc=2, valor_cobro_mc=D("4.5"), valor_cambio_mc=D("4.5"))


MISSING = object()  # a configuration value or attribute left out


class RecordingConf:
    """The host's Conf: each attribute is a callable that journals its call and gives a fixed value."""

    def __init__(self, log, **values):
        self._log = log
        self._values = {k: v for k, v in {**CONF, **values}.items() if v is not MISSING}

    def __getattr__(self, name):
        values = self.__dict__["_values"]
        if name not in values:
            raise AttributeError(name)
        log = self.__dict__["_log"]

        def configured(*args, **kwargs):
            log.append(("conf", name) + args + tuple(kwargs.items()))
            return values[name]

        return configured


class RecordingIntcomma:
    """Stands in for the module global intcomma: journals each call, renders as Django does."""

    def __init__(self, log):
        self.log = log

    def __call__(self, *args, **kwargs):
        self.log.append(("intcomma",) + args + tuple(kwargs.items()))
        return intcomma(*args, **kwargs)


class Amount:
    """A local balance that journals what is done with it; round() gives it back unchanged,
    so it can be fed to the text as the sale's total_cd."""

    def __init__(self, log, value):
        self.log = log
        self.value = value

    def __round__(self, places):
        self.log.append(("round", places))
        return self

    def __lt__(self, other):
        self.log.append(("<", other))
        return self.value < other

    def __eq__(self, other):
        self.log.append(("==", other))
        return self.value == other

    __hash__ = None

    def __int__(self):
        self.log.append(("int",))
        return int(self.value)

    def __float__(self):
        self.log.append(("float",))
        return float(self.value)


class Rate:
    """A configured rate that journals its comparisons and divisions."""

    def __init__(self, log, label, value):
        self.log = log
        self.label = label
        self.value = value

    def __eq__(self, other):
        self.log.append(("==", self.label, getattr(other, "label", other)))
        return self.value == getattr(other, "value", other)

    __hash__ = None

    def __rtruediv__(self, other):
        self.log.append(("/", self.label))
        return other / self.value


def present(attrs):
    return {k: v for k, v in attrs.items() if v is not MISSING}


def hosts(log, sale=None, company=None, conf=None, suma_p=None):
    """(request, Conf, Empresa, DetallePago), journalling into log."""
    request = Obj(log, "sale", **present({**SALE, **(sale or {})}))
    emp = Obj(log, "emp", **present({**COMPANY, **(company or {})}))
    return (request, RecordingConf(log, **(conf or {})), FakeModel(log, "empresa", rows=[emp]),
            FakeModel(log, "pagos", aggregates={"suma_p": suma_p}))


def shown(log, total_cd, show=True, total_mc=D("12.50"), company=None, conf=None, method=vp._get_resta_f):
    """The sale text of a local balance: the adjusted regime with the unchanged-rate test holding
    shows round(total_cd, 2) and, in parentheses, total_mc rounded to decimales_mc places."""
    company = {"monto_equivalente_venta": show, **(company or {})}
    return method(*hosts(log, {"pagado_mc": 0, "total_cd": total_cd, "total_mc": total_mc}, company, conf))


def events(log, kind):
    return [e for e in log if e[0] == kind]
