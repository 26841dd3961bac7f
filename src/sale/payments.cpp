// Sale payments: amounts paid in local and exchange currency.
#include "batch/batch.h"
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_property {

namespace {

// DetallePago.objects.filter(venta_id=request.id)
Ref payments_of(const Call &cx, Handle request, Handle DetallePago) {
    Method filter = method(cx, getattr(cx, DetallePago, cx->str_objects), cx->str_filter);
    // Django defers the query, so the database is reached only when a caller aggregates or
    // iterates the result.
    return call_kw(cx, filter, cx->kw_venta_id, getattr(cx, request, cx->str_id));
}

// cancelado[key], or the integer 0 for a NULL sum; the item is read again when kept.
Ref sum_or_zero(const Call &cx, Handle cancelado, const Ref &key) {
    // Without this, a sale with no payments would pass None on to the Decimal conversion.
    if (eq_none(cx, getitem(cancelado, key))) return zero(cx);
    return getitem(cancelado, key);
}

}  // namespace

// _get_pagado(request, DetallePago)
Ref get_pagado(const Call &cx, PyObject *const *a) {
    Handle request = a[0], DetallePago = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Method aggregate = method(cx, payments_of(cx, request, DetallePago), cx->str_aggregate);
    Ref suma = sum_for(cx, aggregate, cx->monto);
    Ref cancelado = call_kw(cx, aggregate, cx->kw_suma_p, suma);
    Ref suma_p = sum_or_zero(cx, cancelado, cx->key_suma_p);
    // Rounding comes after the summing, so fractions of a cent in single payments add up before
    // any are dropped.
    Ref pagado = round(cx, decimal_of(cx, suma_p), cx->int2);
    return pagado;
}

// _get_pagado_mc(request, DetallePago)
Ref get_pagado_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0], DetallePago = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Method aggregate = method(cx, payments_of(cx, request, DetallePago), cx->str_aggregate);
    Ref suma = sum_for(cx, aggregate, cx->monto_moneda_cambio);
    Ref variante = sum_for(cx, aggregate, cx->pagovariante_mc, &suma);
    // Both sums travel in one aggregate call, so they cover the same payments and the subtraction
    // below compares like with like.
    Ref cancelado = call_kw(cx, aggregate, cx->kw_suma_p_suma_variante, suma, variante);
    Ref suma_p, suma_variante;
    // A NULL paid sum settles both figures at 0, and the change sum is then not looked at.
    if (eq_none(cx, getitem(cancelado, cx->key_suma_p))) {
        suma_p = zero(cx);
        suma_variante = zero(cx);
    } else {
        suma_p = getitem(cancelado, cx->key_suma_p);
        // payments without any change handed back sum to NULL: nothing to subtract
        suma_variante = sum_or_zero(cx, cancelado, cx->key_suma_variante);
    }
    Ref paid = decimal_of(cx, suma_p);
    Ref change = decimal_of(cx, suma_variante);
    // With 100 paid and 15 handed back the result is 85. Unlike get_pagado, it is returned
    // unrounded.
    Ref pagado = sub(cx, paid, change);
    return pagado;
}

// _get_pagado_exacto_mc(request, DetallePago)
Ref get_pagado_exacto_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0], DetallePago = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    // The rows are loaded and each payment's own pagado_mc is added up here, where get_pagado_mc
    // has the database sum two columns. The list holds one entry per payment; with no payments it
    // stays empty and the sum is 0. A payment whose pagado_mc is None would make the addition
    // fail, since nothing here replaces it with 0.
    Ref figures = new_list();
    Ref it = iter(payments_of(cx, request, DetallePago));
    while (Ref li = next(it)) append(figures, getattr(cx, li, cx->str_pagado_mc));
    Ref pagado = sum(cx, figures);
    // Conversion follows the summing, so the addition itself runs in whatever numeric type the
    // payments supply, and no rounding is applied.
    Ref pagado_exacto = decimal_of(cx, pagado);
    return pagado_exacto;
}

}  // namespace mc::venta_property
