// The replacement check: does another sale name this one's invoice or delivery note as annulled?
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_func {

namespace {

// Venta.objects.filter(factura_anulada=request.<number>) is not empty
bool annulled_by_some_sale(Handle request, Handle Venta, const Name &number) {
    Method filter = method(getattr(Venta, S().str_objects), S().str_filter);
    Ref v = call_kw(filter, S().kw_factura_anulada, getattr(request, number));
    return truth(v);
}

}  // namespace

// _mm(request, Venta)
Ref mm(PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    if (ne_none(getattr(request, S().str_factura)) && annulled_by_some_sale(request, Venta, S().str_factura))
        return S().int1.copy();
    if (!ne_none(getattr(request, S().str_nota_entrega))) return zero();
    return annulled_by_some_sale(request, Venta, S().str_nota_entrega) ? S().int1.copy() : zero();
}

}  // namespace mc::venta_func
