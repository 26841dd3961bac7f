// Purchase payments: amounts paid in local and exchange currency.
#include "bodies.h"
#include "common/host.h"

namespace mc::compra_property {

namespace {

// DetallePagoCompra.objects.filter(compra_id=request.id).aggregate(suma_p=Sum(field)),
// then the sum, or the integer 0 when no payment matched.
Ref payments_sum(Handle request, Handle DetallePagoCompra, const Ref &field) {
    Method filter = method(getattr(DetallePagoCompra, S().str_objects), S().str_filter);
    Ref payments = call_kw(filter, S().kw_compra_id, getattr(request, S().str_id));
    Method aggregate = method(payments, S().str_aggregate);
    Ref total = call(global(S().str_Sum), field);
    Ref cancelado = call_kw(aggregate, S().kw_suma_p, total);
    if (eq_none(getitem(cancelado, S().key_suma_p))) return zero();
    // The item is read again, as a mapping may answer differently each time.
    return getitem(cancelado, S().key_suma_p);
}

}  // namespace

// _get_pagado(request, DetallePagoCompra): local currency, rounded to cents.
Ref get_pagado(PyObject *const *a) {
    Handle request = a[0], DetallePagoCompra = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref suma_p = payments_sum(request, DetallePagoCompra, S().monto);
    Ref pagado = round(decimal_of(suma_p), S().int2);
    return pagado;
}

// _get_pagado_mc(request, DetallePagoCompra): exchange currency, unrounded.
Ref get_pagado_mc(PyObject *const *a) {
    Handle request = a[0], DetallePagoCompra = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref suma_p = payments_sum(request, DetallePagoCompra, S().monto_moneda_cambio);
    Ref pagado = decimal_of(suma_p);
    return pagado;
}

}  // namespace mc::compra_property
