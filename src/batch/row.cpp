// The row a batched method receives as request, its group and the figures it computes.
#include "batch/batch.h"

#include <cstddef>
#include <vector>

#include "common/compat.h"

namespace mc {

namespace {

// ---- Group

int group_traverse(PyObject *self, visitproc visit, void *arg) {
    // The type is visited as well, since each instance of a heap type owns a reference to it.
    auto *g = reinterpret_cast<Group *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->model);
    Py_VISIT(g->instances);
    Py_VISIT(g->figures);
    Py_VISIT(g->info);
    return 0;
}

int group_clear(PyObject *self) {
    // Serves the collector, deallocation and empty_group alike. Py_CLEAR nulls each field before
    // releasing it, so code run by a destructor sees an empty field, not a dying object.
    auto *g = reinterpret_cast<Group *>(self);
    Py_CLEAR(g->model);
    Py_CLEAR(g->instances);
    Py_CLEAR(g->figures);
    Py_CLEAR(g->info);
    return 0;
}

PyObject *group_get_figures(PyObject *self, void *) {
    auto *g = reinterpret_cast<Group *>(self);
    return Py_NewRef(g->figures ? g->figures : Py_None);
}

int group_set_figures(PyObject *self, PyObject *value, void *) {
    // A null value is a deletion, refused like a wrong type. The dict type matters because
    // row_getattro looks names up in figures with dict_get.
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "figures must be a dict");
        return -1;
    }
    // The new dict is in place before the old one is released, as that release can run Python code
    // that reads figures again.
    Py_XSETREF(reinterpret_cast<Group *>(self)->figures, Py_NewRef(value));
    return 0;
}

PyObject *group_get_info(PyObject *self, void *) {
    auto *g = reinterpret_cast<Group *>(self);
    return Py_NewRef(g->info ? g->info : Py_None);
}

int group_set_info(PyObject *self, PyObject *value, void *) {
    // Any object is accepted, and deleting info stores None.
    Py_XSETREF(reinterpret_cast<Group *>(self)->info, Py_NewRef(value ? value : Py_None));
    return 0;
}

// direct is a plain flag, not a reference, so the traverse and clear functions leave it out.
PyMemberDef group_members[] = {
    {"model", MC_T_OBJECT_EX, offsetof(Group, model), MC_RO, nullptr},
    {"instances", MC_T_OBJECT_EX, offsetof(Group, instances), MC_RO, nullptr},
    {"direct", MC_T_BOOL, offsetof(Group, direct), MC_RO, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef group_getset[] = {
    {"figures", group_get_figures, group_set_figures, nullptr, nullptr},
    {"info", group_get_info, group_set_info, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot group_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<group_clear>)},
    {Py_tp_traverse, reinterpret_cast<void *>(group_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(group_clear)},
    {Py_tp_members, group_members},
    {Py_tp_getset, group_getset},
    {0, nullptr},
};

// ---- Figure

int figure_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<Figure *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->attrname);
    Py_VISIT(f->method);
    Py_VISIT(f->stand_ins);
    Py_VISIT(f->info);
    return 0;
}

int figure_clear(PyObject *self) {
    // attrname is left for figure_drop: batch_compute keeps only a borrowed pointer to it while
    // the method runs, and uses it afterwards to store the value or the failure.
    auto *f = reinterpret_cast<Figure *>(self);
    Py_CLEAR(f->method);
    Py_CLEAR(f->stand_ins);
    Py_CLEAR(f->info);
    return 0;
}

int figure_drop(PyObject *self) {
    figure_clear(self);
    Py_CLEAR(reinterpret_cast<Figure *>(self)->attrname);
    return 0;
}

PyMemberDef figure_members[] = {
    {"attrname", MC_T_OBJECT_EX, offsetof(Figure, attrname), MC_RO, nullptr},
    {"method", MC_T_OBJECT_EX, offsetof(Figure, method), MC_RO, nullptr},
    {"stand_ins", MC_T_OBJECT_EX, offsetof(Figure, stand_ins), MC_RO, nullptr},
    {"info", MC_T_OBJECT_EX, offsetof(Figure, info), MC_RO, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot figure_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<figure_drop>)},
    {Py_tp_traverse, reinterpret_cast<void *>(figure_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(figure_clear)},
    {Py_tp_members, figure_members},
    {0, nullptr},
};

// ---- Row

int row_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *r = reinterpret_cast<Row *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject *>(r->batch));
    Py_VISIT(r->instance);
    Py_VISIT(reinterpret_cast<PyObject *>(r->group));
    Py_VISIT(r->dict);
    return 0;
}

// The batch stays until deallocation (a method may be running on the row); clearing the
// batch itself breaks a cycle through it.
int row_clear(PyObject *self) {
    auto *r = reinterpret_cast<Row *>(self);
    Py_CLEAR(r->instance);
    Py_CLEAR(r->group);
    Py_CLEAR(r->dict);
    return 0;
}

int row_drop(PyObject *self) {
    row_clear(self);
    Py_CLEAR(reinterpret_cast<Row *>(self)->batch);
    return 0;
}

// The instance's own __dict__, the object itself, when its type keeps one.
PyObject *instance_dict(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    // Null with no exception set means a type without a __dict__, such as one with only __slots__.
    // new_row keeps that null and batch_compute refuses such a row.
    if (t->tp_dictoffset == 0 && !PyType_HasFeature(t, MC_BATCH_MANAGED_DICT)) return nullptr;
    // A new reference, which the caller owns; the dict is created if the instance has none yet.
    PyObject *d = PyObject_GenericGetDict(o, nullptr);
    if (d == nullptr) raise_pending();
    return d;
}

// Asks the instance's dict first when the group is direct, then the group's figures, then the
// instance itself. Direct puts a dict entry ahead of a data descriptor of the same name on the
// class, which an ordinary attribute read would ask first.
PyObject *row_getattro(PyObject *self, PyObject *name) {
    return guarded([&]() -> Ref {
        auto *r = reinterpret_cast<Row *>(self);
        // An emptied row answers with AttributeError, so hasattr and getattr with a default still
        // work on it.
        if (r->instance == nullptr) {
            PyErr_SetObject(PyExc_AttributeError, name);
            raise_pending();
        }
        Group *g = r->group;
        if (g != nullptr && g->direct && r->dict != nullptr) {
            if (PyObject *v = dict_get(r->dict, name)) return Ref::borrow(v);
        }
        if (g != nullptr && g->figures != nullptr) {
            if (PyObject *f = dict_get(g->figures, name)) {
                // The method may assign a new dict to the group's figures while it runs, which
                // could release the figure.
                Ref held = Ref::borrow(f);
                // Python code can put any object in figures, and the cast below needs a real
                // Figure. Anything else is passed over and the instance answers.
                if (is(f, r->batch->state->figure_type))
                    return batch_compute(r->batch, r, reinterpret_cast<Figure *>(f));
            }
        }
        return Ref::steal(PyObject_GetAttr(r->instance, name));
    });
}

// Python uses this slot for deletion too, with a null value, so both are refused here.
int row_setattro(PyObject *, PyObject *name, PyObject *) {
    PyErr_Format(PyExc_AttributeError, "a batched row's attribute %R cannot be set or deleted", name);
    return -1;
}

PyObject *row_repr(PyObject *self) {
    auto *r = reinterpret_cast<Row *>(self);
    return PyUnicode_FromFormat("<batched %R>", r->instance ? r->instance : Py_None);
}

PyType_Slot row_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<row_drop>)},
    {Py_tp_traverse, reinterpret_cast<void *>(row_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(row_clear)},
    {Py_tp_getattro, reinterpret_cast<void *>(row_getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(row_setattro)},
    {Py_tp_repr, reinterpret_cast<void *>(row_repr)},
    {0, nullptr},
};

// Removes the (row, figure) pair from the stack of computations, kept flat (row, figure,
// row, figure, ...) so that a computation allocates nothing for it: the last pair, unless
// a nested call (another greenlet's) left the stack otherwise.
void pop_entry(Batch *b, PyObject *row, PyObject *figure) noexcept {
    PyObject *stack = b->stack;
    if (stack == nullptr) return;
    // Starts at the last row and steps by pairs: with (r1, f1, r2, f2) it looks at 2, then 0. Rows
    // stand at even places, so a figure is not taken for a row.
    for (Py_ssize_t i = PyList_GET_SIZE(stack) - 2; i >= 0; i -= 2) {
        if (PyList_GET_ITEM(stack, i) == row && PyList_GET_ITEM(stack, i + 1) == figure) {
            // The method may have just failed with its exception set. It is put aside while the
            // list changes, and an error of the list's own is dropped in its favour.
            SavedError pending;
            if (PyList_SetSlice(stack, i, i + 2, nullptr) < 0) PyErr_Clear();
            pending.restore();
            return;
        }
    }
}

// The key of a recorded failure: (id(instance), attrname).
Ref failure_key(PyObject *instance, PyObject *attrname) {
    // The identity is used since an instance may be unhashable or equal to another one.
    Ref key = Ref::steal(PyTuple_New(2));
    PyTuple_SET_ITEM(key.get(), 0, id_of(instance).release());
    PyTuple_SET_ITEM(key.get(), 1, Py_NewRef(attrname));
    return key;
}

}  // namespace

int empty_group(PyObject *g) { return group_clear(g); }
int empty_row(PyObject *r) { return row_clear(r); }

// Makes the row and records it in the batch's rows under the instance's id, where batch_read finds
// it. A second row for the same instance takes the first one's place there.
Ref new_row(Batch *b, PyObject *instance, Group *group) {
    PyObject *dict = instance_dict(instance);
    Row *r = alloc<Row>(b->state->row_type);
    r->batch = reinterpret_cast<Batch *>(Py_NewRef(reinterpret_cast<PyObject *>(b)));
    r->instance = Py_NewRef(instance);
    r->group = reinterpret_cast<Group *>(Py_NewRef(reinterpret_cast<PyObject *>(group)));
    // The row takes over the reference from instance_dict, which may be null.
    r->dict = dict;
    Ref row = track(r);
    Ref key = id_of(instance);
    check(PyDict_SetItem(b->rows, key.get(), row.get()));
    return row;
}

// Returns the value already in the instance's dict, or raises the failure already recorded, or
// else runs the method and records which of the two came of it. So a method runs once for an
// instance and name, whether it returns or raises, as long as its outcome could be recorded.
Ref batch_compute(Batch *b, Row *row, Figure *figure) {
    if (b->rows == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the batch is closed");
        raise_pending();
    }
    if (row->instance == nullptr || row->dict == nullptr) {
        PyErr_Format(PyExc_TypeError, "the row of %R has no __dict__ to keep its figures in",
                     row->instance ? row->instance : Py_None);
        raise_pending();
    }
    // Held because row_clear may drop the row's own reference during the method, and the value is
    // stored in this dict afterwards.
    Ref dict = Ref::borrow(row->dict);
    PyObject *attrname = figure->attrname;
    if (PyObject *v = dict_get(dict.get(), attrname)) return Ref::borrow(v);
    Ref instance = Ref::borrow(row->instance);
    // Failures are rare: their key is made only when there is one to find.
    if (PyDict_GET_SIZE(b->failures) != 0) {
        Ref key = failure_key(instance.get(), attrname);
        if (PyObject *failure = dict_get(b->failures, key.get())) {
            restore_error(Ref::borrow(failure));
            raise_pending();
        }
    }

    // The method can run any Python code, including code that empties the row, the figure or the
    // batch. These references keep all that is used during and after the call.
    Ref batch_ref = Ref::borrow(reinterpret_cast<PyObject *>(b));
    Ref fig = Ref::borrow(reinterpret_cast<PyObject *>(figure));
    Ref held_row = Ref::borrow(reinterpret_cast<PyObject *>(row));
    Ref method = Ref::borrow(figure->method);
    Ref stand_ins = Ref::borrow(figure->stand_ins);
    check(PyList_Append(b->stack, held_row.get()));
    // If only the row got in, it is taken out again, since pop_entry relies on whole pairs. With 4
    // items before, the row makes 5 and the slice from 4 to 5 goes.
    if (PyList_Append(b->stack, fig.get()) < 0) {
        const Py_ssize_t top = PyList_GET_SIZE(b->stack);
        SavedError pending;
        if (PyList_SetSlice(b->stack, top - 1, top, nullptr) < 0) PyErr_Clear();
        pending.restore();
        raise_pending();
    }

    const Py_ssize_t n = PyTuple_GET_SIZE(stand_ins.get());
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **argv = small;
    if (n + 2 > 8) {
        large.resize(static_cast<std::size_t>(n + 2));
        argv = large.data();
    }
    argv[1] = held_row.get();
    for (Py_ssize_t i = 0; i < n; i++) argv[i + 2] = PyTuple_GET_ITEM(stand_ins.get(), i);
    PyObject *result = PyObject_Vectorcall(method.get(), argv + 1,
                                           static_cast<std::size_t>(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    // Done before the result is looked at, so the pair leaves the stack on success and on failure.
    pop_entry(b, held_row.get(), fig.get());
    if (result == nullptr) {
        Ref error = take_error();
        // Tested again, as the batch may have dropped its failures while the method ran.
        if (b->failures != nullptr) {
            Ref key = Ref::steal_or_null(PyTuple_New(2));
            if (key) {
                // Made with the plain C call, not failure_key, because an exception thrown here
                // would replace the method's own. A null is caught by the test below. If recording
                // fails, the error is cleared and the next read runs the method again.
                PyTuple_SET_ITEM(key.get(), 0, PyLong_FromVoidPtr(instance.get()));
                PyTuple_SET_ITEM(key.get(), 1, Py_NewRef(attrname));
            }
            if (!key || PyTuple_GET_ITEM(key.get(), 0) == nullptr || PyDict_SetItem(b->failures, key.get(), error.get()) < 0)
                PyErr_Clear();
        }
        restore_error(std::move(error));
        raise_pending();
    }
    Ref value = Ref::steal(result);
    // The value lives in the instance's own dict, so it stays there after the batch is gone.
    check(PyDict_SetItem(dict.get(), attrname, value.get()));
    return value;
}

namespace {

// descriptor.method(instance, *descriptor.arguments): the read as it runs outside a batch.
Ref read_alone(const State &s, PyObject *instance, PyObject *descriptor) {
    // The arguments may be any iterable: with (a, b) the call is method(instance, a, b). Nothing
    // is stored, so each such read runs the method.
    Ref method = Ref::steal(PyObject_GetAttr(descriptor, s.name_method.get()));
    Ref arguments = Ref::steal(PyObject_GetAttr(descriptor, s.name_arguments.get()));
    Ref given = Ref::steal(PySequence_Tuple(arguments.get()));
    const Py_ssize_t n = PyTuple_GET_SIZE(given.get());
    Ref argv = Ref::steal(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(argv.get(), 0, Py_NewRef(instance));
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(argv.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(given.get(), i)));
    return Ref::steal(PyObject_Call(method.get(), argv.get(), nullptr));
}

}  // namespace

// A hit is two identity-checked lookups and the computation; the first read of a
// descriptor in the batch is the driver's (it keeps its answer here through read_as).
Ref batch_read(Batch *b, PyObject *instance, PyObject *descriptor) {
    if (b->rows == nullptr) return read_alone(*b->state, instance, descriptor);  // closed: nothing to answer from
    Ref key = id_of(descriptor);
    PyObject *entry = dict_get(b->readable, key.get());
    // An entry is (descriptor, figure or None), as batch_read_as packs it. The id only finds it;
    // the descriptor itself is then compared.
    if (entry == nullptr || PyTuple_GET_ITEM(entry, 0) != descriptor) {
        Ref driver = Ref::borrow(b->driver);
        return Ref::steal(
            PyObject_CallMethodObjArgs(driver.get(), b->state->name_read.get(), instance, descriptor, nullptr));
    }
    // Held because the computation may lead to another read_as for this descriptor, which replaces
    // the entry and releases the figure.
    Ref made = Ref::borrow(PyTuple_GET_ITEM(entry, 1));
    // A method the batch does not answer.
    if (made.get() == Py_None) return read_alone(*b->state, instance, descriptor);
    Ref at = id_of(instance);
    PyObject *row = dict_get(b->rows, at.get());
    // The id may be another object's once the instance is gone: only its own row answers.
    if (row == nullptr || reinterpret_cast<Row *>(row)->instance != instance)
        return read_alone(*b->state, instance, descriptor);
    Ref held = Ref::borrow(row);
    return batch_compute(b, reinterpret_cast<Row *>(row), reinterpret_cast<Figure *>(made.get()));
}

void batch_read_as(Batch *b, PyObject *descriptor, PyObject *figure) {
    // Checked here because batch_read casts the entry's second item to Figure with only a test for
    // None. None records that the batch does not answer this method.
    if (figure != Py_None && !is(figure, b->state->figure_type)) {
        PyErr_Format(PyExc_TypeError, "read_as(): expected a Figure of this batch's module or None, not %.200s",
                     Py_TYPE(figure)->tp_name);
        raise_pending();
    }
    // The tuple owns the descriptor, so its id cannot pass to another object while the entry
    // exists.
    Ref entry = Ref::steal(PyTuple_Pack(2, descriptor, figure));
    Ref key = id_of(descriptor);
    check(PyDict_SetItem(b->readable, key.get(), entry.get()));
}

PyType_Spec group_spec = {
    "models_control.Group", sizeof(Group), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    group_slots,
};

PyType_Spec figure_spec = {
    "models_control.Figure", sizeof(Figure), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    figure_slots,
};

// Python code cannot create a Row by calling the type, so rows come from new_row with their batch
// set, which row_getattro relies on.
PyType_Spec row_spec = {
    "models_control.Row", sizeof(Row), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    row_slots,
};

}  // namespace mc
