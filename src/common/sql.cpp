// The raw-SQL block and the special-method lookup it needs.
#include "common/sql.h"

#include "common/compat.h"
#include "common/handling.h"

namespace mc {

Ref lookup_special(Handle o, const Ref &name) {
    PyTypeObject *type = Py_TYPE(o.ptr());
    PyObject *mro = type->tp_mro;
    PyObject *found = nullptr;
    Ref holder;
    if (mro != nullptr) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n && found == nullptr; i++) {
            Ref dict = type_dict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
            if (!dict) continue;
            found = PyDict_GetItemWithError(dict.get(), name.get());
            if (found == nullptr && PyErr_Occurred()) raise_pending();
            if (found != nullptr) holder = Ref::borrow(found);
        }
    }
    if (found == nullptr) {
        PyErr_SetObject(PyExc_AttributeError, name.get());
        raise_pending();
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return holder;
    return Ref::steal(get(found, o.ptr(), reinterpret_cast<PyObject *>(type)));
}

Ref fetch_row(Handle request, const Ref &statement) {
    Ref manager = call(getattr(global(S().str_connection), S().str_cursor));
    Ref exit = lookup_special(manager, S().str_exit);
    Ref enter = lookup_special(manager, S().str_enter);
    Ref cursor = call(enter);
    Ref row;
    try {
        Ref execute = getattr(cursor, S().str_execute);
        Ref params = list_of(getattr(request, S().str_id));
        call(execute, statement, params);
        row = call(getattr(cursor, S().str_fetchone));
    } catch (PyErrorSet &) {
        // except: if not exit(*sys.exc_info()): raise
        SavedError error;
        error.normalize();
        Ref tb = error.traceback();
        bool suppress;
        {
            Handling handling(error);
            Ref result = call(exit, error.type(), error.value(), tb ? tb.get() : Py_None);
            suppress = truth(result);
        }
        if (!suppress) {
            error.restore();
            throw;
        }
        return Ref();
    }
    call(exit, Py_None, Py_None, Py_None);
    return row;
}

}  // namespace mc
