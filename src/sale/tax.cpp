// Sale tax bases and VAT: subtotals net of VAT, taxable base, non-taxed amount, VAT.
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_property {

Ref get_stotal_sd(PyObject *const *) { not_built("venta_property._get_stotal_sd"); }

Ref get_stotal_cd(PyObject *const *) { not_built("venta_property._get_stotal_cd"); }

Ref get_stotal_base_imp(PyObject *const *) { not_built("venta_property._get_stotal_base_imp"); }

Ref get_no_gravadas(PyObject *const *) { not_built("venta_property._get_no_gravadas"); }

Ref get_iva(PyObject *const *) { not_built("venta_property._get_iva"); }

}  // namespace mc::venta_property
