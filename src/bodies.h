// Declarations of the method bodies, one namespace per class.
#pragma once

#include "common/ref.h"

namespace mc {

// Gives the method bodies one common shape: the call context and a bare array of arguments go in,
// an owned reference comes out. The array carries no length, so the caller must supply as many
// entries as the body indexes. The client bodies take the request from a[0] and return the integer
// 0 when its cedula equals None.
struct Call;

namespace venta_func {
Ref mm(const Call &cx, PyObject *const *a);
}  // namespace venta_func

namespace venta_property {
Ref get_total(const Call &cx, PyObject *const *a);
Ref get_total_nota(const Call &cx, PyObject *const *a);
Ref get_total_mc(const Call &cx, PyObject *const *a);
Ref get_total_desc(const Call &cx, PyObject *const *a);
Ref get_total_desc_nota(const Call &cx, PyObject *const *a);
Ref get_exento(const Call &cx, PyObject *const *a);
Ref get_exento_fact(const Call &cx, PyObject *const *a);
Ref get_exento_fact_mc(const Call &cx, PyObject *const *a);
Ref get_stotal_sd(const Call &cx, PyObject *const *a);
Ref get_stotal_cd(const Call &cx, PyObject *const *a);
Ref get_stotal_base_imp(const Call &cx, PyObject *const *a);
Ref get_no_gravadas(const Call &cx, PyObject *const *a);
Ref get_iva(const Call &cx, PyObject *const *a);
Ref get_pagado(const Call &cx, PyObject *const *a);
Ref get_pagado_mc(const Call &cx, PyObject *const *a);
Ref get_pagado_exacto_mc(const Call &cx, PyObject *const *a);
Ref get_resta(const Call &cx, PyObject *const *a);
Ref get_resta_mc(const Call &cx, PyObject *const *a);
Ref get_resta_f(const Call &cx, PyObject *const *a);
}  // namespace venta_property

namespace compra_property {
Ref get_total_mc(const Call &cx, PyObject *const *a);
Ref get_pagado(const Call &cx, PyObject *const *a);
Ref get_pagado_mc(const Call &cx, PyObject *const *a);
Ref get_resta(const Call &cx, PyObject *const *a);
Ref get_resta_f(const Call &cx, PyObject *const *a);
}  // namespace compra_property

namespace cliente_property {
// Leaves out credit notes and returns, while the sums behind get_consumos_local and get_deuda
// include them.
Ref get_ncompras(const Call &cx, PyObject *const *a);
Ref get_consumos_local(const Call &cx, PyObject *const *a);
Ref get_consumos_mc(const Call &cx, PyObject *const *a);
// Indexes up to a[3], so four arguments are needed. With the other currency shown, -0.5 keeps its
// sign through a "-0" integer part.
Ref get_consumos(const Call &cx, PyObject *const *a);
Ref get_deuda(const Call &cx, PyObject *const *a);
Ref get_deuda_mc(const Call &cx, PyObject *const *a);
// Follows the same text path as get_consumos, fed by the request's deuda and deuda_mc.
Ref get_por_cancelar(const Call &cx, PyObject *const *a);
}  // namespace cliente_property

}  // namespace mc
