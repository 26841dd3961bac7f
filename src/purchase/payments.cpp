// Purchase payments: amounts paid in local and exchange currency.
#include "bodies.h"
#include "common/host.h"

namespace mc::compra_property {

Ref get_pagado(PyObject *const *) { not_built("compra_property._get_pagado"); }

Ref get_pagado_mc(PyObject *const *) { not_built("compra_property._get_pagado_mc"); }

}  // namespace mc::compra_property
