// Declarations of the method bodies, one namespace per class.
#pragma once

#include "common/ref.h"

namespace mc {

namespace venta_func {
Ref mm(PyObject *const *a);
}

namespace venta_property {
Ref get_total(PyObject *const *a);
Ref get_total_nota(PyObject *const *a);
Ref get_total_mc(PyObject *const *a);
Ref get_total_desc(PyObject *const *a);
Ref get_total_desc_nota(PyObject *const *a);
}  // namespace venta_property

}  // namespace mc
