"""What a cached figure keeps after its data changes, and how it is
refreshed; the plain wiring, for contrast, follows the data at once."""

import pytest

from inventarios import sample
from inventarios.models import DetallePago, Venta
from plain_wiring import PlainVenta
from test_pages import SALE

# the figures that a payment changes
PAID = ["pagado", "pagado_mc", "pagado_exacto_mc", "resta", "resta_mc", "resta_f", "deuda", "deuda_mc"]


@pytest.fixture
def shop(db):
    return sample.load()


def pay(shop, sale):
    DetallePago.objects.create(venta_id=sale.pk, tipo_pago=shop["tipos_pago"][sample.BS],
                               monto="100.00", monto_moneda_cambio="2.00", pagovariante_mc="0.00")


def read(sale):
    return {name: getattr(sale, name) for name in PAID}


def computed(sale):
    return {name: SALE[name][2](sale) for name in PAID}


def test_a_cached_figure_stays_until_dropped_or_fetched_again(shop):
    sale = Venta.objects.get(numero="V-0003")
    before = read(sale)
    pay(shop, sale)
    # on a fresh instance: the direct calls read other figures through it too
    now = computed(Venta.objects.get(pk=sale.pk))
    assert all(now[name] != before[name] for name in PAID)
    assert read(sale) == before
    # refresh_from_db reloads the fields, not the cached figures
    sale.refresh_from_db()
    assert read(sale) == before
    # each figure keeps its own value: dropping one leaves those that read it
    del sale.pagado_mc
    assert sale.pagado_mc == now["pagado_mc"] and sale.resta == before["resta"]
    for name in PAID:
        sale.__dict__.pop(name, None)
    assert read(sale) == now
    assert read(Venta.objects.get(pk=sale.pk)) == now


def test_plain_figures_follow_the_data_at_once(shop):
    sale = PlainVenta.objects.get(numero="V-0003")
    before = read(sale)
    pay(shop, sale)
    assert read(sale) == computed(sale)
    assert all(read(sale)[name] != before[name] for name in PAID)
