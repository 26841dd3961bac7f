// The raw-SQL block and the special-method lookup it needs.
#include "common/sql.h"

#include "common/compat.h"
#include "common/handling.h"
#include "batch/batch.h"

namespace mc {

Method lookup_special(Handle o, const Name &name) {
    PyTypeObject *type = Py_TYPE(o.ptr());
    AttrCache &c = name.special;
    PyObject *found;
    if (c.hit(type)) {
        found = c.descr;
    } else {
        // Along the MRO, as the with statement looks them up.
        found = internals::lookup(type, name.get());
        if (found == nullptr) {
            PyErr_SetObject(PyExc_AttributeError, name.get());
            raise_pending();
        }
        // Kept only while the type is unchanged, and only if what was found cannot
        // turn into another kind of descriptor meanwhile.
        const unsigned int tag = version_tag(type);
        if (tag != 0 && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_IMMUTABLETYPE)) {
            c.type = type;
            c.tag = tag;
            c.descr = found;
        }
    }
    Ref holder = Ref::borrow(found);
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) return {std::move(holder), Ref::borrow(o.ptr())};
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return {std::move(holder), Ref()};
    return {Ref::steal(get(found, o.ptr(), reinterpret_cast<PyObject *>(type))), Ref()};
}

Ref fetch_row(const Call &cx, Handle request, const Ref &statement) {
    // A batched call answers from the batch's tables, when they hold the row.
    if (cx.batch != nullptr) {
        if (Ref row = batch_fetch_row(cx, request.ptr(), statement.get())) return row;
    }
    Ref manager = call(cx, method(cx, global(cx, cx->str_connection), cx->str_cursor));
    Method exit = lookup_special(manager, cx->str_exit);
    Method enter = lookup_special(manager, cx->str_enter);
    Ref cursor = call(cx, enter);
    Ref row;
    try {
        Method execute = method(cx, cursor, cx->str_execute);
        Ref params = list_of(getattr(cx, request, cx->str_id));
        call(cx, execute, statement, params);
        row = call(cx, method(cx, cursor, cx->str_fetchone));
    } catch (PyErrorSet &) {
        // except: if not exit(*sys.exc_info()): raise
        SavedError error;
        error.normalize();
        Ref tb = error.traceback();
        bool suppress;
        {
            Handling handling(error);
            Ref result = call(cx, exit, error.type(), error.value(), tb ? tb.get() : Py_None);
            suppress = truth(result);
        }
        if (!suppress) {
            error.restore();
            throw;
        }
        return Ref();
    }
    call(cx, exit, Py_None, Py_None, Py_None);
    return row;
}

}  // namespace mc
