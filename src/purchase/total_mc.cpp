// Purchase total in exchange currency, by one raw SQL sum.
#include "bodies.h"
#include "common/host.h"

namespace mc::compra_property {

Ref get_total_mc(PyObject *const *) { not_built("compra_property._get_total_mc"); }

}  // namespace mc::compra_property
