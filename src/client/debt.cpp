// Client debt in both currencies and its text.
#include "bodies.h"
#include "client/figures.h"

namespace mc::cliente_property {

Ref get_deuda(PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(request)) return zero();
    return sales_sum(request, Venta, S().str_deuda);
}

Ref get_deuda_mc(PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(request)) return zero();
    return sales_sum(request, Venta, S().str_deuda_mc);
}

// _get_por_cancelar(request, Cliente, Empresa, Conf); Cliente is never read.
Ref get_por_cancelar(PyObject *const *a) {
    Handle request = a[0], Empresa = a[2], Conf = a[3];
    if (!has_cedula(request)) return zero();
    return figure_text(request, Empresa, Conf, S().str_deuda, S().str_deuda_mc);
}

}  // namespace mc::cliente_property
