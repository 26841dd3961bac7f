// Sale exempt amounts: from the exempt lines and from the invoiced figures.
#include "bodies.h"
#include "common/host.h"
#include "common/sql.h"

namespace mc::venta_property {

namespace {

// Venta.objects.filter(id=request.id); left unevaluated, so each [0] fetches the row anew.
Ref sale_row_query(const Call &cx, Handle request, Handle Venta) {
    Method filter = method(cx, getattr(cx, Venta, cx->str_objects), cx->str_filter);
    return call_kw(cx, filter, cx->kw_id, getattr(cx, request, cx->str_id));
}

}  // namespace

Ref get_exento(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Ref exento = fetch_row(cx, request, cx->sql_exento_cd);
    if (!exento) raise_unbound("exento");
    if (!truth(item0(cx, exento))) return zero(cx);
    // float first: the nearest float of the sum decides the rounding, not the sum itself
    Ref sttexento = round(cx, to_float(cx, item0(cx, exento)), cx->int2);
    return sttexento;
}

// _get_exento_fact(request, Venta)
Ref get_exento_fact(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Ref v = sale_row_query(cx, request, Venta);
    Ref minuend = getattr(cx, item0(cx, v), cx->str_st_cd_fact);
    Ref subtrahend = to_float(cx, getattr(cx, item0(cx, v), cx->str_subtotal_base_imp));
    Ref sttexento = sub(cx, minuend, subtrahend);
    return sttexento;
}

// _get_exento_fact_mc(request, Venta)
Ref get_exento_fact_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Ref v = sale_row_query(cx, request, Venta);
    Ref minuend = getattr(cx, item0(cx, v), cx->str_st_cd_fact_mc);
    Ref subtrahend = getattr(cx, item0(cx, v), cx->str_subtotal_base_imp_mc);
    Ref sttexento = sub(cx, minuend, subtrahend);
    return sttexento;
}

}  // namespace mc::venta_property
