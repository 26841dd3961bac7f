// Client debt in both currencies and its text.
#include "bodies.h"
#include "client/figures.h"

namespace mc::cliente_property {

Ref get_deuda(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(cx, request)) return zero(cx);
    return sales_sum(cx, request, Venta, cx->str_deuda);
}

Ref get_deuda_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(cx, request)) return zero(cx);
    return sales_sum(cx, request, Venta, cx->str_deuda_mc);
}

// _get_por_cancelar(request, Cliente, Empresa, Conf); Cliente is never read.
Ref get_por_cancelar(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Empresa = a[2], Conf = a[3];
    if (!has_cedula(cx, request)) return zero(cx);
    return figure_text(cx, request, Empresa, Conf, cx->str_deuda, cx->str_deuda_mc);
}

}  // namespace mc::cliente_property
