// Client debt in both currencies and its text.
#include "bodies.h"
#include "common/host.h"

namespace mc::cliente_property {

Ref get_deuda(PyObject *const *) { not_built("cliente_property._get_deuda"); }

Ref get_deuda_mc(PyObject *const *) { not_built("cliente_property._get_deuda_mc"); }

Ref get_por_cancelar(PyObject *const *) { not_built("cliente_property._get_por_cancelar"); }

}  // namespace mc::cliente_property
