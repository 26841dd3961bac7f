// Client purchases: count, consumption in both currencies and its text.
#include "bodies.h"
#include "common/host.h"

namespace mc::cliente_property {

Ref get_ncompras(PyObject *const *) { not_built("cliente_property._get_ncompras"); }

Ref get_consumos_local(PyObject *const *) { not_built("cliente_property._get_consumos_local"); }

Ref get_consumos_mc(PyObject *const *) { not_built("cliente_property._get_consumos_mc"); }

Ref get_consumos(PyObject *const *) { not_built("cliente_property._get_consumos"); }

}  // namespace mc::cliente_property
