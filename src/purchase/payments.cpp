// Purchase payments: amounts paid in local and exchange currency.
#include "batch/batch.h"
#include "bodies.h"
#include "common/host.h"

namespace mc::compra_property {

namespace {

// DetallePagoCompra.objects.filter(compra_id=request.id).aggregate(suma_p=Sum(field)),
// then the sum, or the integer 0 when no payment matched.
Ref payments_sum(const Call &cx, Handle request, Handle DetallePagoCompra, const Ref &field) {
    Method filter = method(cx, getattr(cx, DetallePagoCompra, cx->str_objects), cx->str_filter);
    Ref payments = call_kw(cx, filter, cx->kw_compra_id, getattr(cx, request, cx->str_id));
    Method aggregate = method(cx, payments, cx->str_aggregate);
    Ref total = sum_for(cx, aggregate, field);
    Ref cancelado = call_kw(cx, aggregate, cx->kw_suma_p, total);
    if (eq_none(cx, getitem(cancelado, cx->key_suma_p))) return zero(cx);
    // The item is read again, as a mapping may answer differently each time.
    return getitem(cancelado, cx->key_suma_p);
}

}  // namespace

// _get_pagado(request, DetallePagoCompra): local currency, rounded to cents.
Ref get_pagado(const Call &cx, PyObject *const *a) {
    Handle request = a[0], DetallePagoCompra = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Ref suma_p = payments_sum(cx, request, DetallePagoCompra, cx->monto);
    Ref pagado = round(cx, decimal_of(cx, suma_p), cx->int2);
    return pagado;
}

// _get_pagado_mc(request, DetallePagoCompra): exchange currency, unrounded.
Ref get_pagado_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0], DetallePagoCompra = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Ref suma_p = payments_sum(cx, request, DetallePagoCompra, cx->monto_moneda_cambio);
    Ref pagado = decimal_of(cx, suma_p);
    return pagado;
}

}  // namespace mc::compra_property
