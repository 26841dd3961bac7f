// Purchase balances, as a number and as display text.
#include "bodies.h"
#include "common/host.h"

namespace mc::compra_property {

Ref get_resta(PyObject *const *) { not_built("compra_property._get_resta"); }

Ref get_resta_f(PyObject *const *) { not_built("compra_property._get_resta_f"); }

}  // namespace mc::compra_property
