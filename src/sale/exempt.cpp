// Sale exempt amounts: from the exempt lines and from the invoiced figures.
#include "bodies.h"
#include "common/host.h"
#include "common/sql.h"

namespace mc::venta_property {

namespace {

// Venta.objects.filter(id=request.id); left unevaluated, so each [0] fetches the row anew.
Ref sale_row_query(Handle request, Handle Venta) {
    Method filter = method(getattr(Venta, S().str_objects), S().str_filter);
    return call_kw(filter, S().kw_id, getattr(request, S().str_id));
}

}  // namespace

Ref get_exento(PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref exento = fetch_row(request, S().sql_exento_cd);
    if (!exento) raise_unbound("exento");
    if (!truth(item0(exento))) return zero();
    // float first: the nearest float of the sum decides the rounding, not the sum itself
    Ref sttexento = round(to_float(item0(exento)), S().int2);
    return sttexento;
}

// _get_exento_fact(request, Venta)
Ref get_exento_fact(PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref v = sale_row_query(request, Venta);
    Ref minuend = getattr(item0(v), S().str_st_cd_fact);
    Ref subtrahend = to_float(getattr(item0(v), S().str_subtotal_base_imp));
    Ref sttexento = sub(minuend, subtrahend);
    return sttexento;
}

// _get_exento_fact_mc(request, Venta)
Ref get_exento_fact_mc(PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref v = sale_row_query(request, Venta);
    Ref minuend = getattr(item0(v), S().str_st_cd_fact_mc);
    Ref subtrahend = getattr(item0(v), S().str_subtotal_base_imp_mc);
    Ref sttexento = sub(minuend, subtrahend);
    return sttexento;
}

}  // namespace mc::venta_property
