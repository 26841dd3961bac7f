// Sale balances in local and exchange currency, in both debt regimes.
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_property {

Ref get_resta(PyObject *const *) { not_built("venta_property._get_resta"); }

Ref get_resta_mc(PyObject *const *) { not_built("venta_property._get_resta_mc"); }

}  // namespace mc::venta_property
