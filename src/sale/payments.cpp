// Sale payments: amounts paid in local and exchange currency.
#include "bodies.h"
#include "common/host.h"

namespace mc::venta_property {

Ref get_pagado(PyObject *const *) { not_built("venta_property._get_pagado"); }

Ref get_pagado_mc(PyObject *const *) { not_built("venta_property._get_pagado_mc"); }

Ref get_pagado_exacto_mc(PyObject *const *) { not_built("venta_property._get_pagado_exacto_mc"); }

}  // namespace mc::venta_property
