// The sale balance as display text.
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_property {

Ref get_resta_f(PyObject *const *) { not_built("venta_property._get_resta_f"); }

}  // namespace mc::venta_property
