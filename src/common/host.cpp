// Out-of-line host helpers: the global lookup and error texts.
#include "common/host.h"

namespace mc {

Ref global(const Ref &name) {
    PyObject *v = PyDict_GetItemWithError(S().module_dict.get(), name.get());
    if (v == nullptr) {
        if (PyErr_Occurred()) raise_pending();
        v = PyDict_GetItemWithError(S().builtins_dict.get(), name.get());
        if (v == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            raise_pending();
        }
    }
    return Ref::borrow(v);
}

void raise_unbound(const char *local) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", local);
    raise_pending();
}

}  // namespace mc
