// Model instances from rows of converted values, made as Model.from_db makes them where
// it runs nothing of the model's own: object.__new__(model), a fresh ModelState, the
// values in the instance's dict. The Python loop cost more than the rows' conversion.
#include "batch/batch.h"

namespace mc {

// Batch.build(model, names, db, values, state_class) -> list of instances. Each step is
// the Python one (attribute sets, dict update in names' order, zip's shorter length).
PyObject *batch_build(PyObject *type, PyObject *const *args, Py_ssize_t nargs) {
    return guarded([&]() -> Ref {
        if (nargs != 5) {
            PyErr_Format(PyExc_TypeError, "build() takes exactly 5 arguments (%zd given)", nargs);
            raise_pending();
        }
        void *ms = PyType_GetModuleState(reinterpret_cast<PyTypeObject *>(type));
        if (ms == nullptr) raise_pending();
        const State &s = *static_cast<ModuleState *>(ms)->state;
        PyObject *model = args[0], *db = args[2], *state_class = args[4];
        Ref names = Ref::steal(PySequence_Fast(args[1], "build(): names must be a sequence"));
        const Py_ssize_t width = PySequence_Fast_GET_SIZE(names.get());
        Ref make = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), s.name___new__.get()));
        Ref it = Ref::steal(PyObject_GetIter(args[3]));
        Ref found = Ref::steal(PyList_New(0));
        for (;;) {
            Ref row = Ref::steal_or_null(PyIter_Next(it.get()));
            if (!row) {
                if (PyErr_Occurred()) raise_pending();
                break;
            }
            PyObject *margs[] = {nullptr, model};
            Ref obj = Ref::steal(PyObject_Vectorcall(make.get(), margs + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            Ref state = Ref::steal(PyObject_Vectorcall(state_class, nullptr, 0, nullptr));
            check(PyObject_SetAttr(obj.get(), s.name__state.get(), state.get()));
            check(PyObject_SetAttr(state.get(), s.name_adding.get(), Py_False));
            check(PyObject_SetAttr(state.get(), s.name_db.get(), db));
            Ref d = Ref::steal(PyObject_GetAttr(obj.get(), s.name___dict__.get()));
            Ref values = Ref::steal(PySequence_Fast(row.get(), "build(): a row must be a sequence"));
            const Py_ssize_t n = std::min(width, PySequence_Fast_GET_SIZE(values.get()));
            // Borrowed: names and values are held above for the loop.
            PyObject *const *keys = PySequence_Fast_ITEMS(names.get());
            PyObject *const *items = PySequence_Fast_ITEMS(values.get());
            const bool exact = PyDict_CheckExact(d.get());
            for (Py_ssize_t i = 0; i < n; i++)
                check(exact ? PyDict_SetItem(d.get(), keys[i], items[i]) : PyObject_SetItem(d.get(), keys[i], items[i]));
            check(PyList_Append(found.get(), obj.get()));
        }
        return found;
    });
}

}  // namespace mc

namespace mc {

// Batch.convert(values, converter, expression, connection) -> [converter(v, expression,
// connection) for v in values]: Django's own converter, called for each value from C.
PyObject *batch_convert(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guarded([&]() -> Ref {
        if (nargs != 4) {
            PyErr_Format(PyExc_TypeError, "convert() takes exactly 4 arguments (%zd given)", nargs);
            raise_pending();
        }
        Ref values = Ref::steal(PySequence_Fast(args[0], "convert(): values must be a sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(values.get());
        Ref found = Ref::steal(PyList_New(n));
        PyObject *call[] = {nullptr, nullptr, args[2], args[3]};
        for (Py_ssize_t i = 0; i < n; i++) {
            call[1] = PySequence_Fast_GET_ITEM(values.get(), i);
            PyObject *v = PyObject_Vectorcall(args[1], call + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            if (v == nullptr) raise_pending();
            PyList_SET_ITEM(found.get(), i, v);
        }
        return found;
    });
}

}  // namespace mc
