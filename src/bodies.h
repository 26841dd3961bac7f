// Declarations of the method bodies, one namespace per class.
#pragma once

#include "common/ref.h"

namespace mc {

namespace venta_func {
Ref mm(PyObject *const *a);
}  // namespace venta_func

namespace venta_property {
Ref get_total(PyObject *const *a);
Ref get_total_nota(PyObject *const *a);
Ref get_total_mc(PyObject *const *a);
Ref get_total_desc(PyObject *const *a);
Ref get_total_desc_nota(PyObject *const *a);
Ref get_exento(PyObject *const *a);
Ref get_exento_fact(PyObject *const *a);
Ref get_exento_fact_mc(PyObject *const *a);
Ref get_stotal_sd(PyObject *const *a);
Ref get_stotal_cd(PyObject *const *a);
Ref get_stotal_base_imp(PyObject *const *a);
Ref get_no_gravadas(PyObject *const *a);
Ref get_iva(PyObject *const *a);
Ref get_pagado(PyObject *const *a);
Ref get_pagado_mc(PyObject *const *a);
Ref get_pagado_exacto_mc(PyObject *const *a);
Ref get_resta(PyObject *const *a);
Ref get_resta_mc(PyObject *const *a);
Ref get_resta_f(PyObject *const *a);
}  // namespace venta_property

namespace compra_property {
Ref get_total_mc(PyObject *const *a);
Ref get_pagado(PyObject *const *a);
Ref get_pagado_mc(PyObject *const *a);
Ref get_resta(PyObject *const *a);
Ref get_resta_f(PyObject *const *a);
}  // namespace compra_property

namespace cliente_property {
Ref get_ncompras(PyObject *const *a);
Ref get_consumos_local(PyObject *const *a);
Ref get_consumos_mc(PyObject *const *a);
Ref get_consumos(PyObject *const *a);
Ref get_deuda(PyObject *const *a);
Ref get_deuda_mc(PyObject *const *a);
Ref get_por_cancelar(PyObject *const *a);
}  // namespace cliente_property

}  // namespace mc
