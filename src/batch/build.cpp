// Model instances from rows of converted values, made as Model.from_db makes them where
// it runs nothing of the model's own: object.__new__(model), a fresh ModelState, the
// values in the instance's dict. The Python loop cost more than the rows' conversion.
#include <vector>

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
        return build_instances(*static_cast<ModuleState *>(ms)->state, args[0], args[1], args[2], args[3], args[4]);
    });
}

Ref build_instances(const State &s, PyObject *model, PyObject *names_in, PyObject *db, PyObject *values_in,
                    PyObject *state_class) {
    Ref names = Ref::steal(PySequence_Fast(names_in, "build(): names must be a sequence"));
    const Py_ssize_t width = PySequence_Fast_GET_SIZE(names.get());
    Ref make = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), s.name___new__.get()));
    Ref it = Ref::steal(PyObject_GetIter(values_in));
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
}

// Batch.convert_rows(rows, converters, width, connection) -> a tuple per row of its first
// width values, those at a converter's place through each of its functions in turn, as
// Django's compiler applies them: row by row, (position, (functions...), expression).
PyObject *batch_convert_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guarded([&]() -> Ref {
        if (nargs != 4) {
            PyErr_Format(PyExc_TypeError, "convert_rows() takes exactly 4 arguments (%zd given)", nargs);
            raise_pending();
        }
        Ref rows = Ref::steal(PySequence_Fast(args[0], "convert_rows(): rows must be a sequence"));
        Ref convs = Ref::steal(PySequence_Fast(args[1], "convert_rows(): converters must be a sequence"));
        const Py_ssize_t width = PyLong_AsSsize_t(args[2]);
        if (width < 0) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "convert_rows(): width must not be negative");
            raise_pending();
        }
        struct Place {
            Py_ssize_t pos;
            Ref functions;  // a tuple or list (fast sequence)
            PyObject *expression;
        };
        std::vector<Place> places;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(convs.get()); i++) {
            PyObject *c = PySequence_Fast_GET_ITEM(convs.get(), i);
            if (!PyTuple_Check(c) || PyTuple_GET_SIZE(c) != 3) {
                PyErr_SetString(PyExc_TypeError, "convert_rows(): a converter is (position, functions, expression)");
                raise_pending();
            }
            const Py_ssize_t pos = PyLong_AsSsize_t(PyTuple_GET_ITEM(c, 0));
            if (pos == -1 && PyErr_Occurred()) raise_pending();
            if (pos < 0 || pos >= width) {
                PyErr_SetString(PyExc_IndexError, "convert_rows(): a converter's position is past the width");
                raise_pending();
            }
            Ref functions = Ref::steal(PySequence_Fast(PyTuple_GET_ITEM(c, 1), "convert_rows(): functions must be a sequence"));
            places.push_back({pos, std::move(functions), PyTuple_GET_ITEM(c, 2)});  // held by convs
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
        Ref found = Ref::steal(PyList_New(n));
        PyObject *call[] = {nullptr, nullptr, nullptr, args[3]};
        for (Py_ssize_t r = 0; r < n; r++) {
            PyObject *row = PySequence_Fast_GET_ITEM(rows.get(), r);
            Ref values = Ref::steal(PySequence_Fast(row, "convert_rows(): a row must be a sequence"));
            if (PySequence_Fast_GET_SIZE(values.get()) < width) {
                PyErr_SetString(PyExc_ValueError, "convert_rows(): a row is shorter than the width");
                raise_pending();
            }
            Ref out = Ref::steal(PyTuple_New(width));
            PyObject *const *items = PySequence_Fast_ITEMS(values.get());
            for (Py_ssize_t i = 0; i < width; i++) PyTuple_SET_ITEM(out.get(), i, Py_NewRef(items[i]));
            for (const Place &p : places) {
                call[2] = p.expression;
                PyObject *const *fs = PySequence_Fast_ITEMS(p.functions.get());
                for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(p.functions.get()); k++) {
                    call[1] = PyTuple_GET_ITEM(out.get(), p.pos);  // held by out while called
                    PyObject *v = PyObject_Vectorcall(fs[k], call + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
                    if (v == nullptr) raise_pending();
                    Ref old = Ref::steal(PyTuple_GET_ITEM(out.get(), p.pos));  // the slot's reference
                    PyTuple_SET_ITEM(out.get(), p.pos, v);
                }
            }
            PyList_SET_ITEM(found.get(), r, out.release());
        }
        return found;
    });
}


// Batch.group_by(keys, seen, known[, as_tuples]) -> ({key: [seen...]}, stray): the items
// of seen grouped by the key beside each (zip's shorter length); stray is True when some
// key is not in known (those are grouped too: the caller decides what that means). With
// as_tuples true each group is a tuple: one of values only is left to the collector once.
PyObject *batch_group_by(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guarded([&]() -> Ref {
        if (nargs != 3 && nargs != 4) {
            PyErr_Format(PyExc_TypeError, "group_by() takes 3 or 4 arguments (%zd given)", nargs);
            raise_pending();
        }
        const int as_tuples = nargs == 4 ? PyObject_IsTrue(args[3]) : 0;
        if (as_tuples < 0) raise_pending();
        Ref keys = Ref::steal(PyObject_GetIter(args[0]));
        Ref seen = Ref::steal(PyObject_GetIter(args[1]));
        PyObject *known = args[2];
        Ref found = Ref::steal(PyDict_New());
        bool stray = false;
        for (;;) {
            Ref k = Ref::steal_or_null(PyIter_Next(keys.get()));
            if (!k) {
                if (PyErr_Occurred()) raise_pending();
                break;
            }
            Ref shown = Ref::steal_or_null(PyIter_Next(seen.get()));
            if (!shown) {
                if (PyErr_Occurred()) raise_pending();
                break;
            }
            const int in = PySequence_Contains(known, k.get());
            if (in < 0) raise_pending();
            if (!in) stray = true;
            PyObject *group = PyDict_GetItemWithError(found.get(), k.get());  // borrowed
            if (group == nullptr) {
                if (PyErr_Occurred()) raise_pending();
                Ref fresh = Ref::steal(PyList_New(0));
                check(PyList_Append(fresh.get(), shown.get()));
                check(PyDict_SetItem(found.get(), k.get(), fresh.get()));
            } else {
                check(PyList_Append(group, shown.get()));
            }
        }
        if (as_tuples) {
            Py_ssize_t at = 0;
            PyObject *k, *group;  // borrowed
            while (PyDict_Next(found.get(), &at, &k, &group)) {
                Ref frozen = Ref::steal(PyList_AsTuple(group));
                check(PyDict_SetItem(found.get(), k, frozen.get()));  // a present key: no resize
            }
        }
        return Ref::steal(Py_BuildValue("(OO)", found.get(), stray ? Py_True : Py_False));
    });
}

}  // namespace mc
