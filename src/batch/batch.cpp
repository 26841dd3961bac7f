// The Batch: what one batched page holds while its figures are computed, and the entry
// points the driver calls.
#include "batch/batch.h"

#include <cstddef>

#include "common/host.h"

namespace mc {

namespace {

Batch *as_batch(PyObject *self) { return reinterpret_cast<Batch *>(self); }

// Every container of the batch, so that new, traverse and clear agree.
#define MC_BATCH_DICTS(X) X(models) X(confs) X(rows) X(failures) X(calls) X(raw_tables) X(aggregates) X(readable) X(sums) X(constructed)

PyObject *batch_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return guarded([&] {
        PyObject *driver, *connection;
        // An empty kwargs dict is accepted. With real keywords the unpacking is skipped and no
        // error is set yet, so the TypeError below is raised; when the unpacking itself fails, its
        // own message about the argument count is kept.
        if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) ||
            !PyArg_UnpackTuple(args, "Batch", 2, 2, &driver, &connection)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Batch() takes no keyword arguments");
            raise_pending();
        }
        // The type spec has no BASETYPE flag, so type is the very class made with the module and
        // its module state can be read from it directly.
        void *ms = PyType_GetModuleState(type);
        if (ms == nullptr) raise_pending();
        State *state = static_cast<ModuleState *>(ms)->state;
        if (state == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "models_control: the module is gone");
            raise_pending();
        }
        auto *b = reinterpret_cast<Batch *>(PyType_GenericAlloc(type, 0));
        // From here owned frees the half-built batch if a later step raises. PyType_GenericAlloc
        // zero-fills the object and already tracks it, so the collector may visit it before the
        // fields are set; Py_VISIT skips the ones still null.
        Ref owned = Ref::steal(reinterpret_cast<PyObject *>(b));
        b->state = state;
        b->module = Py_NewRef(PyType_GetModule(type));
        b->driver = Py_NewRef(driver);
        b->connection = Py_NewRef(connection);
#define MC_NEW(name) b->name = PyDict_New(); if (b->name == nullptr) raise_pending();
        MC_BATCH_DICTS(MC_NEW)
#undef MC_NEW
        b->stack = PyList_New(0);
        if (b->stack == nullptr) raise_pending();
        b->tables = PyList_New(0);
        if (b->tables == nullptr) raise_pending();
        b->groups = PyList_New(0);
        if (b->groups == nullptr) raise_pending();
        Ref connector = Ref::steal(PyUnicode_InternFromString("connector"));
        Ref negated = Ref::steal(PyUnicode_InternFromString("negated"));
        Ref children = Ref::steal(PyUnicode_InternFromString("children"));
        // PyTuple_Pack takes its own references, so the three local ones can go at the end of the
        // block.
        b->q_names = PyTuple_Pack(3, connector.get(), negated.get(), children.get());
        if (b->q_names == nullptr) raise_pending();
        return owned;
    });
}

// Must visit each reference the batch owns, including the module that batch_clear leaves alone and
// the heap type that an instance holds. A new object field has to be added here and in
// batch_clear, or to MC_BATCH_DICTS, which serves both.
int batch_traverse(PyObject *self, visitproc visit, void *arg) {
    Batch *b = as_batch(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(b->module);
    Py_VISIT(b->driver);
    Py_VISIT(b->connection);
#define MC_VISIT(name) Py_VISIT(b->name);
    MC_BATCH_DICTS(MC_VISIT)
#undef MC_VISIT
    Py_VISIT(b->stack);
    Py_VISIT(b->tables);
    Py_VISIT(b->groups);
    Py_VISIT(b->q_type);
    Py_VISIT(b->q_names);
    Py_VISIT(b->count_fn);
    Py_VISIT(b->aggregate_fn);
    Py_VISIT(b->sum_cls);
    return 0;
}

// Runs for the collector, for close() and on deallocation, so it must stand being called on fields
// that are already null. The module is left out on purpose: b->state belongs to it, and a cleared
// batch can still be reached by callers that use the state.
int batch_clear(PyObject *self) {
    Batch *b = as_batch(self);
    Py_CLEAR(b->driver);
    Py_CLEAR(b->connection);
#define MC_CLEAR(name) Py_CLEAR(b->name);
    MC_BATCH_DICTS(MC_CLEAR)
#undef MC_CLEAR
    Py_CLEAR(b->stack);
    Py_CLEAR(b->tables);
    Py_CLEAR(b->groups);
    Py_CLEAR(b->q_type);
    Py_CLEAR(b->q_names);
    Py_CLEAR(b->count_fn);
    Py_CLEAR(b->aggregate_fn);
    Py_CLEAR(b->sum_cls);
    return 0;
}

// The last step of a batch's life, run by dealloc after untracking. Weak references are cleared
// first, while the fields are still whole, and the module goes last because the state belongs to
// it.
int batch_drop(PyObject *self) {
    Batch *b = as_batch(self);
    if (b->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    batch_clear(self);
    Py_CLEAR(b->module);
    return 0;
}

// A closed batch (or one the collector cleared) has no containers left.
void check_open(Batch *b) {
    // One field can speak for the rest: batch_new fills the containers before the batch is handed
    // out, and batch_clear drops them together. rows has no Python setter, so a closed batch
    // cannot be opened again.
    if (b->rows == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the batch is closed");
        raise_pending();
    }
}

// METH_FASTCALL passes a bare array and its length, so this must run before a body reads args[i];
// a short call would otherwise read past the end.
void check_args(const char *name, Py_ssize_t nargs, Py_ssize_t want) {
    if (nargs != want) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", name, want, nargs);
        raise_pending();
    }
}

// The type must match exactly, so a Row made by another instance of the module, which has its own
// type object, is refused. The cast is valid only after that test. The result is borrowed from the
// caller.
template <class T>
T *checked(PyObject *o, const Ref &type, const char *what) {
    if (!is(o, type)) {
        PyErr_Format(PyExc_TypeError, "expected a %s of this batch's module, not %.200s", what, Py_TYPE(o)->tp_name);
        raise_pending();
    }
    return reinterpret_cast<T *>(o);
}

// ---- the methods, all positional

#define MC_METHOD(fn) \
    PyObject *fn(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { \
        return guarded([&]() -> Ref { Batch *b = as_batch(self); check_open(b); return fn##_body(b, args, nargs); }); \
    }

// One stand-in per identity of what it stands for, kept in map.
template <class Make>
Ref one_per(PyObject *map, PyObject *o, Make &&make) {
    // Keyed by address, so the object is neither hashed nor compared and need not be hashable. If
    // make throws, nothing is stored and the next call tries again.
    Ref key = id_of(o);
    if (PyObject *found = dict_get(map, key.get())) return Ref::borrow(found);
    Ref made = make();
    check(PyDict_SetItem(map, key.get(), made.get()));
    return made;
}

Ref model_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("model", nargs, 1);
    return one_per(b->models, args[0], [&] { return new_model_stand_in(b, args[0]); });
}
MC_METHOD(model)

Ref conf_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("conf", nargs, 1);
    return one_per(b->confs, args[0], [&] { return new_conf_stand_in(b, args[0]); });
}
MC_METHOD(conf)

Ref group_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("group", nargs, 3);
    if (!PyList_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "group(): instances must be a list");
        raise_pending();
    }
    // Whatever can raise or run Python code comes before alloc. Until track wraps it, the new
    // group is a bare pointer without an owner, and an exception in between would leak it.
    const int direct = check(PyObject_IsTrue(args[2]));
    Ref figures = Ref::steal(PyDict_New());
    Group *g = alloc<Group>(b->state->group_type);
    g->model = Py_NewRef(args[0]);
    g->instances = Py_NewRef(args[1]);
    g->figures = figures.release();
    g->info = Py_NewRef(Py_None);
    g->direct = static_cast<char>(direct);
    Ref group = track(g);
    // The list keeps the group alive until close() has emptied it, even when the driver drops its
    // own reference.
    check(PyList_Append(b->groups, group.get()));
    return group;
}
MC_METHOD(group)

Ref figure_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("figure", nargs, 4);
    if (!PyUnicode_Check(args[0]) || !PyTuple_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "figure(): attrname must be a str and stand_ins a tuple");
        raise_pending();
    }
    Figure *f = alloc<Figure>(b->state->figure_type);
    Ref name = Ref::borrow(args[0]);
    // Interning takes over a reference and may swap the pointer for the string already interned,
    // so the reference is released into a plain variable first.
    PyObject *interned = name.release();
    PyUnicode_InternInPlace(&interned);
    f->attrname = interned;
    f->method = Py_NewRef(args[1]);
    f->stand_ins = Py_NewRef(args[2]);
    f->info = Py_NewRef(args[3]);
    return track(f);
}
MC_METHOD(figure)

Ref row_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("row", nargs, 2);
    Group *g = checked<Group>(args[1], b->state->group_type, "Group");
    return new_row(b, args[0], g);
}
MC_METHOD(row)

Ref rows_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("rows", nargs, 2);
    Group *g = checked<Group>(args[1], b->state->group_type, "Group");
    Ref instances = Ref::steal(PySequence_Fast(args[0], "rows(): instances must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(instances.get());
    // The list starts with null slots, and each one takes over the reference that release gives
    // up. If the third of five rows fails, freeing the list drops the two made so far and skips
    // the empty slots.
    Ref out = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++)
        PyList_SET_ITEM(out.get(), i, new_row(b, PySequence_Fast_GET_ITEM(instances.get(), i), g).release());
    return out;
}
MC_METHOD(rows)

Ref row_of_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("row_of", nargs, 1);
    // The lookup uses the address, so no __hash__ or __eq__ of the instance is run.
    Ref key = id_of(args[0]);
    PyObject *row = dict_get(b->rows, key.get());
    // The id may be another object's once the instance is gone: only its own row answers.
    if (row == nullptr || reinterpret_cast<Row *>(row)->instance != args[0]) return Ref::borrow(Py_None);
    return Ref::borrow(row);
}
MC_METHOD(row_of)

Ref instance_of_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("instance_of", nargs, 1);
    Row *r = checked<Row>(args[0], b->state->row_type, "Row");
    // A row that no longer has an instance answers None rather than raising.
    return Ref::borrow(r->instance ? r->instance : Py_None);
}
MC_METHOD(instance_of)

Ref group_of_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("group_of", nargs, 1);
    Row *r = checked<Row>(args[0], b->state->row_type, "Row");
    return Ref::borrow(r->group ? reinterpret_cast<PyObject *>(r->group) : Py_None);
}
MC_METHOD(group_of)

Ref compute_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("compute", nargs, 2);
    Row *r = checked<Row>(args[0], b->state->row_type, "Row");
    Figure *f = checked<Figure>(args[1], b->state->figure_type, "Figure");
    return batch_compute(b, r, f);
}
MC_METHOD(compute)

// Not through MC_METHOD: a closed batch's read runs the method as a read alone does.
PyObject *read(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return guarded([&]() -> Ref {
        check_args("read", nargs, 2);
        // The batch is passed on unchecked, so batch_read has to cope with containers that are
        // null.
        return batch_read(as_batch(self), args[0], args[1]);
    });
}

Ref read_as_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("read_as", nargs, 2);
    batch_read_as(b, args[0], args[1]);
    return Ref::borrow(Py_None);
}
MC_METHOD(read_as)

Ref current_body(Batch *b, PyObject *const *, Py_ssize_t nargs) {
    check_args("current", nargs, 0);
    // Kept flat: row, figure, row, figure, ...
    const Py_ssize_t n = PyList_GET_SIZE(b->stack);
    // With a stack of r1, f1, r2, f2, n is 4 and the answer is (r2, f2), the innermost
    // computation. An empty stack means nothing is being computed.
    if (n < 2) return Ref::borrow(Py_None);
    return Ref::steal(PyTuple_Pack(2, PyList_GET_ITEM(b->stack, n - 2), PyList_GET_ITEM(b->stack, n - 1)));
}
MC_METHOD(current)

// An exception of fatal that is not the driver's own ends the run; any other is dropped.
void after_failure(PyObject *fatal, PyObject *own) {
    // Taking the error clears it, so the matching and the lookup below run with no exception
    // pending. It also gives a normalised instance, whose id is what own is keyed by. Unless it is
    // restored, the error is released on return and the run goes on.
    Ref error = take_error();
    if (PyErr_GivenExceptionMatches(error.get(), fatal)) {
        Ref key = id_of(error.get());
        if (dict_get(own, key.get()) == nullptr) {
            restore_error(std::move(error));
            raise_pending();
        }
    }
}

// Goes through the whole of wanted for one row before the next: rows r1, r2 with wanted f, "x" run
// as r1 f, r1 "x", r2 f, r2 "x". The results are not returned; computing is done for what it
// leaves behind.
Ref run_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("run", nargs, 4);
    if (!PyTuple_Check(args[2]) || !PyDict_Check(args[3])) {
        PyErr_SetString(PyExc_TypeError, "run(): fatal must be a tuple and own a dict");
        raise_pending();
    }
    PyObject *fatal = args[2], *own = args[3];
    Ref rows = Ref::steal(PySequence_Fast(args[0], "run(): rows must be a sequence"));
    Ref wanted = Ref::steal(PySequence_Fast(args[1], "run(): wanted must be a sequence"));
    const Ref &row_type = b->state->row_type, &figure_type = b->state->figure_type;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.get()); i++) {
        // Held because PySequence_Fast gives back the caller's own list, which code run by a
        // figure may change. The loop conditions read the sizes again for the same reason.
        Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
        // Outside the try, so an object that is not a Row ends the run whatever fatal holds.
        Row *r = checked<Row>(row.get(), row_type, "Row");
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(wanted.get()); j++) {
            PyObject *item = PySequence_Fast_GET_ITEM(wanted.get(), j);
            try {
                if (is(item, figure_type)) {
                    batch_compute(b, r, reinterpret_cast<Figure *>(item));
                } else if (PyUnicode_Check(item)) {
                    // Read for its effect alone; the value is dropped at once.
                    Ref::steal(PyObject_GetAttr(row.get(), item));
                } else {
                    PyErr_Format(PyExc_TypeError, "run(): wanted holds a %.200s, not a Figure or a str",
                                 Py_TYPE(item)->tp_name);
                    raise_pending();
                }
            } catch (PyErrorSet &) {
                // Only Python errors are caught here; a std::bad_alloc goes on to guarded. When
                // after_failure raises again, that leaves both loops.
                after_failure(fatal, own);
            }
            // Tested after each item and outside the try, so after_failure cannot drop the error.
            // Going on would use null containers.
            if (b->rows == nullptr) check_open(b);  // closed by a figure
        }
    }
    return Ref::borrow(Py_None);
}
MC_METHOD(run)

Ref raw_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("raw", nargs, 3);
    PyObject *params = args[2];
    PyObject *key = nullptr;
    // Only a single parameter can be a key: [5] and (5,) give 5, while [5, 6] and [] leave key
    // null and answer None.
    if (PyList_CheckExact(params) && PyList_GET_SIZE(params) == 1) key = PyList_GET_ITEM(params, 0);
    else if (PyTuple_CheckExact(params) && PyTuple_GET_SIZE(params) == 1) key = PyTuple_GET_ITEM(params, 0);
    // The exact test keeps out bool: True equals 1 and hashes alike, so it would find the row of
    // key 1.
    if (key == nullptr || !PyLong_CheckExact(key)) return Ref::borrow(Py_None);
    // The key is borrowed from params, and the driver code that batch_raw may call could change
    // that list.
    Ref held = Ref::borrow(key);
    Ref row = batch_raw(b, args[0], args[1], key);
    return row ? std::move(row) : Ref::borrow(Py_None);
}
MC_METHOD(raw)

Ref table_body(Batch *b, PyObject *const *args, Py_ssize_t nargs) {
    check_args("table", nargs, 5);
    PyObject *keys = args[2];
    PyObject *key_type = Py_None;
    if (keys != Py_None) {
        // Accepts a set or a frozenset, but no subclass, so iterating below runs no overridden
        // __iter__.
        if (!PyAnySet_CheckExact(keys)) {
            PyErr_SetString(PyExc_TypeError, "table(): keys must be a set or None");
            raise_pending();
        }
        // All of one type, as the driver made them: the type of any of them.
        Ref it = Ref::steal(PyObject_GetIter(keys));
        // A null result means either an empty set or a failure, and the error check that follows
        // tells them apart. Keys {3, 7} give int; an empty set leaves key_type as None, as keys of
        // None do.
        Ref first = Ref::steal_or_null(PyIter_Next(it.get()));
        if (PyErr_Occurred()) raise_pending();
        if (first) key_type = reinterpret_cast<PyObject *>(Py_TYPE(first.get()));
    }
    // As in group_body, the step that can raise comes before alloc. Fields not set below, such as
    // rows and counts, stay null from its zero fill, which means not asked for yet.
    const int order_known = check(PyObject_IsTrue(args[4]));
    Table *t = alloc<Table>(b->state->table_type);
    // The table holds the batch and the batch's list holds the table: a reference cycle that
    // close() or the collector has to break.
    t->batch = reinterpret_cast<Batch *>(Py_NewRef(reinterpret_cast<PyObject *>(b)));
    t->model = Py_NewRef(args[0]);
    t->field = Py_NewRef(args[1]);
    t->keys = Py_NewRef(keys);
    t->key_type = Py_NewRef(key_type);
    t->loader = Py_NewRef(args[3]);
    t->order_known = static_cast<char>(order_known);
    Ref table = track(t);
    check(PyList_Append(b->tables, table.get()));
    return table;
}
MC_METHOD(table)

// Each object of a container, held while f runs on it: what f releases may run code
// that changes the container.
template <class F>
void each(PyObject *container, F &&f) {
    // The containers are null once the batch is closed, which is what lets close() be called
    // twice.
    if (container == nullptr) return;
    // The copy owns a reference to each object, so f may change or drop the container itself
    // without disturbing the loop.
    Ref items = Ref::steal_or_null(PyDict_Check(container) ? PyDict_Values(container) : PySequence_List(container));
    if (!items) {
        // Closing goes on even if the copy cannot be made; those objects are then not emptied one
        // by one.
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) f(PyList_GET_ITEM(items.get(), i));
}

// Empties the objects first and drops the containers last, since the containers are how the
// objects are found. Python code may still hold a row or table afterwards; it then holds an
// emptied object rather than the page's data. There is no check_open, so a second call does
// nothing and returns None.
PyObject *batch_close(PyObject *self, PyObject *) {
    Batch *b = as_batch(self);
    // Emptying may release the last other reference to the batch, which must outlive this
    // function.
    Ref held = Ref::borrow(self);
    // Emptied before they go, so that what they hold cannot keep a cycle through one.
    each(b->tables, [](PyObject *t) { empty_table(reinterpret_cast<Table *>(t)); });
    each(b->groups, [](PyObject *g) { empty_group(g); });
    each(b->rows, [](PyObject *r) { empty_row(r); });
    each(b->models, [](PyObject *m) {
        empty_manager(reinterpret_cast<ManagerStandIn *>(reinterpret_cast<ModelStandIn *>(m)->manager));
    });
    each(b->confs, [](PyObject *c) {
        PyObject *bound = reinterpret_cast<ConfStandIn *>(c)->bound;
        // A ConfCall still held elsewhere would otherwise keep its remembered answers alive after
        // the dict is cleared.
        each(bound, [](PyObject *call) { Py_CLEAR(reinterpret_cast<ConfCall *>(call)->memo); });
        if (bound != nullptr) PyDict_Clear(bound);
    });
    batch_clear(self);
    Py_RETURN_NONE;
}

PyObject *get_calls(PyObject *self, void *) {
    Batch *b = as_batch(self);
    return Py_NewRef(b->calls ? b->calls : Py_None);
}

// A dict the driver sets on the batch (aggregates, constructed); closure: its name.
template <PyObject *Batch::*field>
PyObject *get_dict(PyObject *self, void *) {
    // The member is chosen at compile time by the template argument, so one function serves
    // several attributes. After close() the field is null and reads as None.
    PyObject *d = as_batch(self)->*field;
    return Py_NewRef(d ? d : Py_None);
}

template <PyObject *Batch::*field>
int set_dict(PyObject *self, PyObject *value, void *name) {
    // A null value is Python's del of the attribute, which is refused like a wrong type.
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a dict", static_cast<const char *>(name));
        return -1;
    }
    // The new value is in place before the old one is released, so code run by that release sees a
    // valid field.
    Py_XSETREF(as_batch(self)->*field, Py_NewRef(value));
    return 0;
}

PyObject *get_q_type(PyObject *self, void *) {
    Batch *b = as_batch(self);
    return Py_NewRef(b->q_type ? b->q_type : Py_None);
}

int set_q_type(PyObject *self, PyObject *value, void *) {
    if (value == nullptr || !PyType_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "q_type must be a class");
        return -1;
    }
    Py_XSETREF(as_batch(self)->q_type, Py_NewRef(value));
    return 0;
}

PyObject *get_driver(PyObject *self, void *) {
    Batch *b = as_batch(self);
    return Py_NewRef(b->driver ? b->driver : Py_None);
}

PyObject *get_connection(PyObject *self, void *) {
    Batch *b = as_batch(self);
    return Py_NewRef(b->connection ? b->connection : Py_None);
}

// The cast goes through void (*)(void) because the function takes three parameters and PyCFunction
// two; METH_FASTCALL tells the interpreter the true signature.
#define MC_FAST(name) {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(name)), METH_FASTCALL, nullptr}

// build receives the class as its first argument, and group_by and convert_rows receive null
// there, so none of the three needs a batch or checks that one is open.
PyMethodDef batch_methods[] = {
    MC_FAST(model), MC_FAST(conf), MC_FAST(group), MC_FAST(figure), MC_FAST(row), MC_FAST(rows),
    MC_FAST(row_of), MC_FAST(instance_of), MC_FAST(group_of), MC_FAST(compute), MC_FAST(current),
    MC_FAST(run), MC_FAST(raw), MC_FAST(table), MC_FAST(read), MC_FAST(read_as),
    {"close", batch_close, METH_NOARGS, nullptr},
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(batch_build)), METH_FASTCALL | METH_CLASS,
     nullptr},
    {"group_by", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(batch_group_by)),
     METH_FASTCALL | METH_STATIC, nullptr},
    {"convert_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(batch_convert_rows)),
     METH_FASTCALL | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The last field of an entry reaches the accessor as its closure; set_dict uses it as the name in
// its error message. Entries without a setter are read-only.
PyGetSetDef batch_getset[] = {
    {"calls", get_calls, nullptr, nullptr, nullptr},
    {"aggregates", get_dict<&Batch::aggregates>, set_dict<&Batch::aggregates>, nullptr,
     const_cast<char *>("aggregates")},
    {"constructed", get_dict<&Batch::constructed>, set_dict<&Batch::constructed>, nullptr,
     const_cast<char *>("constructed")},
    {"q_type", get_q_type, set_q_type, nullptr, nullptr},
    {"driver", get_driver, nullptr, nullptr, nullptr},
    {"connection", get_connection, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads this specially named member to learn where the weak reference list lies.
// Without it a Batch could not be weakly referenced. Only the names of the constants differ
// between the versions.
PyMemberDef batch_members[] = {
#if PY_VERSION_HEX < 0x030C0000
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Batch, weakreflist), READONLY, nullptr},
#else
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Batch, weakreflist), Py_READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(batch_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<batch_drop>)},
    {Py_tp_traverse, reinterpret_cast<void *>(batch_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(batch_clear)},
    {Py_tp_methods, batch_methods},
    {Py_tp_getset, batch_getset},
    {Py_tp_members, batch_members},
    {0, nullptr},
};

}  // namespace

// Raw single-key statements: the tables made for the statement, in order; on a miss the
// driver is asked, and its table kept.
Ref batch_raw(Batch *b, PyObject *connection, PyObject *statement, PyObject *key) {
    check_open(b);
    PyObject *tables = dict_get(b->raw_tables, statement);
    if (tables != nullptr) {
        // Tables are searched in the order they were added, and the first that holds the key wins.
        // If the driver gave {5: a, 9: b} when asked for 5, a later 9 is answered here without a
        // call, while 12 goes to the driver.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tables); i++)
            if (PyObject *row = dict_get(PyList_GET_ITEM(tables, i), key)) return Ref::borrow(row);
    }
    // The call may close the batch and clear b->driver, so the driver is held until it returns.
    Ref driver = Ref::borrow(b->driver);
    Ref found = Ref::steal(PyObject_CallMethodObjArgs(driver.get(), b->state->name_raw.get(),
                                                      reinterpret_cast<PyObject *>(b), connection, statement, key,
                                                      nullptr));
    // Nothing is stored for this answer, so the same key asks the driver again next time.
    if (found.get() == Py_None) return Ref();
    if (!PyDict_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "driver.raw() must give a dict or None, not %.200s",
                     Py_TYPE(found.get())->tp_name);
        raise_pending();
    }
    // The driver's code may have closed the batch, leaving raw_tables null. The list is looked up
    // afresh below because the borrowed pointer from before the call may be stale, or a nested
    // call may have added one.
    check_open(b);
    tables = dict_get(b->raw_tables, statement);
    if (tables == nullptr) {
        Ref list = Ref::steal(PyList_New(0));
        check(PyDict_SetItem(b->raw_tables, statement, list.get()));
        // Still valid after list goes out of scope, since raw_tables now holds its own reference.
        tables = list.get();
    }
    check(PyList_Append(tables, found.get()));
    // The table is kept even when it lacks this key, as it may answer others; the caller then runs
    // the statement itself.
    if (PyObject *row = dict_get(found.get(), key)) return Ref::borrow(row);
    return Ref();
}

Ref batch_fetch_row(const Call &cx, PyObject *request, PyObject *statement) {
    Batch *b = cx.batch;
    Ref connection = global(cx, cx->str_connection);
    // Compared by identity, so a connection that merely equals the batch's does not count. A
    // closed batch has a null connection and gives an empty Ref here, where batch_raw would raise.
    if (b->connection == nullptr || connection.get() != b->connection) return Ref();
    Ref key = getattr(cx, request, cx->str_id);
    // A bool, a str or an int subclass as id leaves the statement to the real code.
    if (!PyLong_CheckExact(key.get())) return Ref();
    return batch_raw(b, connection.get(), statement, key.get());
}

// Without the BASETYPE flag Batch cannot be subclassed, which batch_new relies on to find its
// module. HAVE_GC requires the traverse slot and goes with the untracking and PyObject_GC_Del in
// dealloc.
PyType_Spec batch_spec = {
    "models_control.Batch",
    sizeof(Batch),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    batch_slots,
};

}  // namespace mc
