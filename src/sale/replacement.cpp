// The replacement check: does another sale name this one's invoice or delivery note as annulled?
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_func {

namespace {

// Venta.objects.filter(factura_anulada=request.<number>) is not empty
bool annulled_by_some_sale(const Call &cx, Handle request, Handle Venta, const Name &number) {
    Method filter = method(cx, getattr(cx, Venta, cx->str_objects), cx->str_filter);
    Ref v = call_kw(cx, filter, cx->kw_factura_anulada, getattr(cx, request, number));
    return truth(v);
}

}  // namespace

// _mm(request, Venta)
Ref mm(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    if (ne_none(cx, getattr(cx, request, cx->str_factura)) && annulled_by_some_sale(cx, request, Venta, cx->str_factura))
        return cx->int1.copy();
    if (!ne_none(cx, getattr(cx, request, cx->str_nota_entrega))) return zero(cx);
    return annulled_by_some_sale(cx, request, Venta, cx->str_nota_entrega) ? cx->int1.copy() : zero(cx);
}

}  // namespace mc::venta_func
