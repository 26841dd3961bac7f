// Sale exempt amounts: from the exempt lines and from the invoiced figures.
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_property {

Ref get_exento(PyObject *const *) { not_built("venta_property._get_exento"); }

Ref get_exento_fact(PyObject *const *) { not_built("venta_property._get_exento_fact"); }

Ref get_exento_fact_mc(PyObject *const *) { not_built("venta_property._get_exento_fact_mc"); }

}  // namespace mc::venta_property
