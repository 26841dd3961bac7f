// Sale payments: amounts paid in local and exchange currency.
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_property {

namespace {

// DetallePago.objects.filter(venta_id=request.id)
Ref payments_of(Handle request, Handle DetallePago) {
    Method filter = method(getattr(DetallePago, S().str_objects), S().str_filter);
    return call_kw(filter, S().kw_venta_id, getattr(request, S().str_id));
}

// Sum(field), with Sum looked up afresh.
Ref sum_of(const Ref &field) { return call(global(S().str_Sum), field); }

// cancelado[key], or the integer 0 for a NULL sum; the item is read again when kept.
Ref sum_or_zero(Handle cancelado, const Ref &key) {
    if (eq_none(getitem(cancelado, key))) return zero();
    return getitem(cancelado, key);
}

}  // namespace

// _get_pagado(request, DetallePago)
Ref get_pagado(PyObject *const *a) {
    Handle request = a[0], DetallePago = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Method aggregate = method(payments_of(request, DetallePago), S().str_aggregate);
    Ref suma = sum_of(S().monto);
    Ref cancelado = call_kw(aggregate, S().kw_suma_p, suma);
    Ref suma_p = sum_or_zero(cancelado, S().key_suma_p);
    Ref pagado = round(decimal_of(suma_p), S().int2);
    return pagado;
}

// _get_pagado_mc(request, DetallePago)
Ref get_pagado_mc(PyObject *const *a) {
    Handle request = a[0], DetallePago = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Method aggregate = method(payments_of(request, DetallePago), S().str_aggregate);
    Ref suma = sum_of(S().monto_moneda_cambio);
    Ref variante = sum_of(S().pagovariante_mc);
    Ref cancelado = call_kw(aggregate, S().kw_suma_p_suma_variante, suma, variante);
    Ref suma_p, suma_variante;
    if (eq_none(getitem(cancelado, S().key_suma_p))) {
        suma_p = zero();
        suma_variante = zero();
    } else {
        suma_p = getitem(cancelado, S().key_suma_p);
        // payments without any change handed back sum to NULL: nothing to subtract
        suma_variante = sum_or_zero(cancelado, S().key_suma_variante);
    }
    Ref paid = decimal_of(suma_p);
    Ref change = decimal_of(suma_variante);
    Ref pagado = sub(paid, change);
    return pagado;
}

// _get_pagado_exacto_mc(request, DetallePago)
Ref get_pagado_exacto_mc(PyObject *const *a) {
    Handle request = a[0], DetallePago = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref figures = new_list();
    Ref it = iter(payments_of(request, DetallePago));
    while (Ref li = next(it)) append(figures, getattr(li, S().str_pagado_mc));
    Ref pagado = sum(figures);
    Ref pagado_exacto = decimal_of(pagado);
    return pagado_exacto;
}

}  // namespace mc::venta_property
