// The stand-ins for a model class and its manager, the tables they answer from, and the
// answers their filter() and all() give: hits are a lookup in C, the rest goes to the
// driver or its loaders, or to the real query set.
#include "batch/batch.h"

#include <cstddef>
#include <vector>

namespace mc {

namespace {

Ref as_ref(PyObject *o) { return Ref::borrow(o); }
PyObject *obj(const void *p) { return reinterpret_cast<PyObject *>(const_cast<void *>(p)); }

[[noreturn]] void closed() {
    PyErr_SetString(PyExc_RuntimeError, "the batch is closed");
    raise_pending();
}

// o.name(*args), the method looked up on o.
template <class... A>
Ref call_method(PyObject *o, const Ref &name, A... args) {
    PyObject *argv[] = {o, args...};
    return Ref::steal(PyObject_VectorcallMethod(name.get(), argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr));
}

// The positional part of a vectorcall as a tuple, and its keywords as a dict.
Ref args_tuple(PyObject *const *args, Py_ssize_t nargs) {
    Ref t = Ref::steal(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; i++) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(args[i]));
    return t;
}
Ref kwargs_dict(PyObject *const *values, PyObject *kwnames) {
    Ref d = Ref::steal(PyDict_New());
    if (kwnames != nullptr)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++)
            check(PyDict_SetItem(d.get(), PyTuple_GET_ITEM(kwnames, i), values[i]));
    return d;
}

bool once_value(PyObject *v) noexcept { return v == Py_None || PyBool_Check(v); }

// ---- Bound: a C callable bound to its object

// Whether o is held by its owner alone, so that reusing it cannot be seen. Only with the
// GIL, where a reference count read is exact.
bool idle(PyObject *o) noexcept {
#ifdef Py_GIL_DISABLED
    (void)o;
    return false;
#else
    return o != nullptr && Py_REFCNT(o) == 1;
#endif
}

// The batch's callable f bound to self: the one it keeps in slot, rebound while nothing
// else holds it, else a new one, kept in its place.
Ref batch_bound(Batch *b, PyObject *&slot, PyObject *self, vectorcallfunc f) {
    if (idle(slot)) {
        Bound *kept = reinterpret_cast<Bound *>(slot);
        Py_XSETREF(kept->self, Py_NewRef(self));
        return Ref::borrow(slot);
    }
    Bound *made = alloc<Bound>(b->state->bound_type);
    made->vectorcall = f;
    made->self = Py_NewRef(self);
    Ref bound = track(made);
    if (b->rows != nullptr) Py_XSETREF(slot, Py_NewRef(bound.get()));  // not kept by a closed batch
    return bound;
}

// An idle bound callable lets go of its answer, so that the answer can be reused too.
void let_go(PyObject *slot) noexcept {
    if (idle(slot)) Py_CLEAR(reinterpret_cast<Bound *>(slot)->self);
}

Ref new_bound(const State &s, PyObject *self, vectorcallfunc f) {
    Bound *b = alloc<Bound>(s.bound_type);
    b->vectorcall = f;
    b->self = Py_NewRef(self);
    return track(b);
}

int bound_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Bound *>(self)->self);
    return 0;
}

int bound_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<Bound *>(self)->self);
    return 0;
}

PyObject *bound_self(PyObject *o) {
    PyObject *self = reinterpret_cast<Bound *>(o)->self;
    if (self == nullptr) PyErr_SetString(PyExc_RuntimeError, "the batch is closed");
    return self;
}

// ---- Table

Table *as_table(PyObject *o) { return reinterpret_cast<Table *>(o); }

int table_traverse(PyObject *self, visitproc visit, void *arg) {
    Table *t = as_table(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj(t->batch));
    Py_VISIT(t->model);
    Py_VISIT(t->field);
    Py_VISIT(t->keys);
    Py_VISIT(t->key_type);
    Py_VISIT(t->loader);
    Py_VISIT(t->rows);
    Py_VISIT(t->counts);
    Py_VISIT(t->aggs);
    Py_VISIT(t->items);
    Py_VISIT(t->spare);
    Py_VISIT(t->maker);
    return 0;
}

int table_clear(PyObject *self) {
    Table *t = as_table(self);
    empty_table(t);
    Py_CLEAR(t->model);
    Py_CLEAR(t->field);
    Py_CLEAR(t->keys);
    Py_CLEAR(t->key_type);
    return 0;
}

int table_drop(PyObject *self) {
    table_clear(self);
    Py_CLEAR(as_table(self)->batch);
    return 0;
}

PyObject *loader_of(Table *t) {
    if (t->loader == nullptr) closed();
    return t->loader;
}

// Loaded once per table.
PyObject *table_rows(Table *t) {
    if (t->rows == nullptr) {
        Ref table = as_ref(obj(t));
        Ref rows = call_method(loader_of(t), t->batch->state->name_rows, obj(t));
        const bool keyed = t->keys != Py_None;
        if (keyed ? !PyDict_Check(rows.get()) : !PyList_Check(rows.get())) {
            PyErr_Format(PyExc_TypeError, "loader.rows() must give a %s, not %.200s", keyed ? "dict" : "list",
                         Py_TYPE(rows.get())->tp_name);
            raise_pending();
        }
        if (t->rows == nullptr) t->rows = rows.release();
    }
    return t->rows;
}

PyObject *table_counts(Table *t) {
    if (t->counts == nullptr) {
        Ref table = as_ref(obj(t));
        Ref counts = call_method(loader_of(t), t->batch->state->str_count, obj(t));
        if (t->counts == nullptr) t->counts = counts.release();
    }
    return t->counts;
}

PyMemberDef table_members[] = {
    {"model", MC_T_OBJECT_EX, offsetof(Table, model), MC_RO, nullptr},
    {"field", MC_T_OBJECT_EX, offsetof(Table, field), MC_RO, nullptr},
    {"keys", MC_T_OBJECT_EX, offsetof(Table, keys), MC_RO, nullptr},
    {"key_type", MC_T_OBJECT_EX, offsetof(Table, key_type), MC_RO, nullptr},
    {"loader", MC_T_OBJECT_EX, offsetof(Table, loader), MC_RO, nullptr},
    {"order_known", MC_T_BOOL, offsetof(Table, order_known), MC_RO, nullptr},
    {"broken", MC_T_BOOL, offsetof(Table, broken), 0, nullptr},
    {"maker", MC_T_OBJECT_EX, offsetof(Table, maker), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<table_drop>)},
    {Py_tp_traverse, reinterpret_cast<void *>(table_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(table_clear)},
    {Py_tp_members, table_members},
    {0, nullptr},
};

// ---- Answer

Answer *as_answer(PyObject *o) { return reinterpret_cast<Answer *>(o); }

// A fresh answer for (t, key): the table's last one when nothing else holds it (no one
// can tell it from a new one once its key is set and its real query set dropped).
Ref new_answer(Table *t, PyObject *key) {
    Batch *b = t->batch;
    if (t->spare != nullptr) {
        let_go(b->count_fn);
        let_go(b->aggregate_fn);
        if (idle(t->spare)) {
            Ref answer = Ref::borrow(t->spare);
            Answer *a = as_answer(answer.get());
            if (a->table == t) {
                Py_XSETREF(a->key, Py_XNewRef(key));
                Py_CLEAR(a->real);
                Py_CLEAR(a->built);
                return answer;
            }
        }
    }
    Answer *a = alloc<Answer>(b->state->answer_type);
    a->table = reinterpret_cast<Table *>(Py_NewRef(obj(t)));
    a->key = Py_XNewRef(key);
    Ref answer = track(a);
    if (t->loader != nullptr) Py_XSETREF(t->spare, Py_NewRef(answer.get()));
    return answer;
}

int answer_traverse(PyObject *self, visitproc visit, void *arg) {
    Answer *a = as_answer(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj(a->table));
    Py_VISIT(a->key);
    Py_VISIT(a->real);
    Py_VISIT(a->built);
    return 0;
}

int answer_clear(PyObject *self) {
    Answer *a = as_answer(self);
    Py_CLEAR(a->table);
    Py_CLEAR(a->key);
    Py_CLEAR(a->real);
    Py_CLEAR(a->built);
    return 0;
}

Table *table_of(Answer *a) {
    if (a->table == nullptr) closed();
    return a->table;
}

// The real query set, made once per answer.
PyObject *real_of(Answer *a) {
    if (a->real == nullptr) {
        Table *t = table_of(a);
        Ref table = as_ref(obj(t));
        Ref real = call_method(loader_of(t), t->batch->state->name_real, obj(t), a->key ? a->key : Py_None);
        if (a->real == nullptr) a->real = real.release();
    }
    return a->real;
}

// The answer's rows as its table holds them (a list; for a table with a maker, each row's
// values), or an empty Ref when they must come from the real query.
Ref held_rows(Answer *a) {
    Table *t = table_of(a);
    PyObject *rows = table_rows(t);
    if (a->key == nullptr) return as_ref(rows);
    PyObject *found = dict_get(rows, a->key);
    if (found == nullptr) return Ref::steal(PyList_New(0));
    if (found == Py_None) return Ref();
    if (!PyList_Check(found) && (t->maker == nullptr || !PyTuple_Check(found))) {
        PyErr_Format(PyExc_TypeError, "loader.rows() must map a key to a list or None, not %.200s",
                     Py_TYPE(found)->tp_name);
        raise_pending();
    }
    return as_ref(found);
}

// How many rows the answer has, none built for it; -1 when the real query must tell.
Py_ssize_t rows_count(Answer *a) {
    Ref held = held_rows(a);
    return held ? PySequence_Fast_GET_SIZE(held.get()) : -1;
}

// The answer's rows (a list), or an empty Ref when they must come from the real query.
Ref rows_of(Answer *a) {
    Ref held = held_rows(a);
    Table *t = a->table;
    if (!held || a->key == nullptr || t->maker == nullptr) return held;
    // Built per answer, as each query set loads its own: none is kept past the answer.
    if (a->built == nullptr) {
        PyObject *m = t->maker;
        if (!PyTuple_Check(m) || PyTuple_GET_SIZE(m) != 4) {
            PyErr_SetString(PyExc_TypeError, "table.maker must be (model, names, db, state class)");
            raise_pending();
        }
        Ref maker = as_ref(m);
        Ref built = build_instances(*t->batch->state, PyTuple_GET_ITEM(m, 0), PyTuple_GET_ITEM(m, 1),
                                    PyTuple_GET_ITEM(m, 2), held.get(), PyTuple_GET_ITEM(m, 3));
        if (a->built == nullptr) a->built = built.release();
    }
    return as_ref(a->built);
}

Py_ssize_t answer_length(PyObject *self) {
    try {
        Answer *a = as_answer(self);
        const Py_ssize_t n = rows_count(a);
        return n >= 0 ? n : PyObject_Length(real_of(a));
    } catch (PyErrorSet &) {
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    }
    return -1;
}

int answer_bool(PyObject *self) {
    try {
        Answer *a = as_answer(self);
        const Py_ssize_t n = rows_count(a);
        return n >= 0 ? n != 0 : PyObject_IsTrue(real_of(a));
    } catch (PyErrorSet &) {
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    }
    return -1;
}

PyObject *answer_iter(PyObject *self) {
    return guarded([&] {
        Answer *a = as_answer(self);
        Ref rows = rows_of(a);
        return Ref::steal(PyObject_GetIter(rows ? rows.get() : real_of(a)));
    });
}

// A slice whose bounds are None or exact ints >= 0 and whose step is None: those a query
// set takes from its cache; anything else is the real query set's to refuse or take.
bool plain_slice(PyObject *k) {
    auto *slice = reinterpret_cast<PySliceObject *>(k);
    if (slice->step != Py_None) return false;
    for (PyObject *bound : {slice->start, slice->stop}) {
        if (bound == Py_None) continue;
        if (!PyLong_CheckExact(bound)) return false;
        const Py_ssize_t v = PyLong_AsSsize_t(bound);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v < 0) return false;
    }
    return true;
}

PyObject *answer_subscript(PyObject *self, PyObject *k) {
    return guarded([&]() -> Ref {
        Answer *a = as_answer(self);
        if (PyLong_CheckExact(k)) {
            const Py_ssize_t i = PyLong_AsSsize_t(k);
            if (i == -1 && PyErr_Occurred()) PyErr_Clear();
            else if (i >= 0) {
                Table *t = table_of(a);
                if (a->key == nullptr && t->rows == nullptr) {
                    // A once table whose rows are not loaded: its item k, asked once.
                    if (t->items == nullptr) t->items = PyDict_New();
                    if (t->items == nullptr) raise_pending();
                    Ref items = as_ref(t->items);
                    if (PyObject *found = dict_get(items.get(), k)) return as_ref(found);
                    Ref table = as_ref(obj(t));
                    Ref item = call_method(loader_of(t), t->batch->state->name_item, obj(t), k);
                    check(PyDict_SetItem(items.get(), k, item.get()));
                    return item;
                }
                Ref rows = rows_of(a);
                if (rows && (t->order_known || PyList_GET_SIZE(rows.get()) <= 1)) {
                    if (i >= PyList_GET_SIZE(rows.get())) {
                        PyErr_SetString(PyExc_IndexError, "list index out of range");
                        raise_pending();
                    }
                    return as_ref(PyList_GET_ITEM(rows.get(), i));
                }
            }
        }
        if (PySlice_Check(k) && plain_slice(k)) {
            // As a loaded query set slices its cached rows: a list of them.
            Table *t = table_of(a);
            if (a->key != nullptr || t->rows != nullptr) {
                Ref rows = rows_of(a);
                if (rows && (t->order_known || PyList_GET_SIZE(rows.get()) <= 1))
                    return Ref::steal(PyObject_GetItem(rows.get(), k));
            }
        }
        return Ref::steal(PyObject_GetItem(real_of(a), k));
    });
}

// answer.count()
PyObject *answer_count(PyObject *callable, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    return guarded([&]() -> Ref {
        PyObject *self = bound_self(callable);
        if (self == nullptr) raise_pending();
        Answer *a = as_answer(self);
        Ref held = as_ref(self);
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        Table *t = table_of(a);
        if (nargs == 0 && kwnames == nullptr) {
            if (t->rows != nullptr) {
                const Py_ssize_t n = rows_count(a);
                if (n >= 0) return Ref::steal(PyLong_FromSsize_t(n));
            } else {
                PyObject *counts = table_counts(t);
                if (a->key == nullptr) return as_ref(counts);
                if (!PyDict_Check(counts)) {
                    PyErr_SetString(PyExc_TypeError, "loader.count() must give a dict for a keyed table");
                    raise_pending();
                }
                PyObject *n = dict_get(counts, a->key);
                return as_ref(n != nullptr ? n : t->batch->state->int0.get());
            }
        }
        Ref real = as_ref(real_of(a));
        Ref count = Ref::steal(PyObject_GetAttr(real.get(), t->batch->state->str_count.get()));
        return Ref::steal(PyObject_Vectorcall(count.get(), args, nargsf, kwnames));
    });
}

// Two exact strs, equal: the same object, as the module's constant names are, or equal text.
bool same_text(PyObject *a, PyObject *b) {
    return a == b || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0);
}

// Whether shape, a tuple of (name, class, field names), is that of the call.
bool shape_matches(PyObject *shape, PyObject *const *classes, PyObject *kwnames, PyObject *const *fields) {
    const Py_ssize_t n = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (PyTuple_GET_SIZE(shape) != n) return false;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *entry = PyTuple_GET_ITEM(shape, i);
        if (PyTuple_GET_ITEM(entry, 1) != classes[i]) return false;
        if (!same_text(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(kwnames, i))) return false;
        PyObject *a = PyTuple_GET_ITEM(entry, 2), *f = fields[i];
        if (a == f) continue;
        if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(f)) return false;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(a); j++)
            if (!same_text(PyTuple_GET_ITEM(a, j), PyTuple_GET_ITEM(f, j))) return false;
    }
    return true;
}

// The arguments of an aggregate call as given, PlainSums among them, and the same with
// every PlainSum made real, in order, on first need: whatever reads them but the table
// lookup (the loader, the real query set, an error on the way) sees the real instances.
class Arguments {
public:
    Arguments(const State *s, PyObject *const *args, Py_ssize_t n) : s_(s), given_(args), n_(n) {
        for (Py_ssize_t i = 0; s != nullptr && i < n; i++)
            if (is(args[i], s->plain_sum_type)) {
                pending_ = true;
                break;
            }
    }
    Arguments(const Arguments &) = delete;
    Arguments &operator=(const Arguments &) = delete;

    PyObject *const *given() const noexcept { return given_; }

    PyObject *const *real() {
        if (!pending_) return made_.empty() ? given_ : real_.data() + 1;
        pending_ = false;
        made_.reserve(static_cast<std::size_t>(n_));
        // A slot before the arguments, for the callee's PY_VECTORCALL_ARGUMENTS_OFFSET.
        real_.assign(static_cast<std::size_t>(n_) + 1, nullptr);
        for (Py_ssize_t i = 0; i < n_; i++) {
            PyObject *v = given_[i];
            made_.push_back(is(v, s_->plain_sum_type) ? real_sum(v) : Ref::borrow(v));
            real_[static_cast<std::size_t>(i) + 1] = made_.back().get();
        }
        return real_.data() + 1;
    }

    // On the way out with an error: the instances the body would have made before it
    // called are made all the same; an error making them is the one that stands.
    void on_error() {
        if (!pending_) return;
        Ref error = take_error();
        real();
        restore_error(std::move(error));
    }

private:
    const State *s_;
    PyObject *const *given_;
    Py_ssize_t n_;
    bool pending_ = false;
    std::vector<Ref> made_;
    std::vector<PyObject *> real_;  // borrowed from made_
};

// The table's answer for a call of plain aggregates: looked up among the shapes asked
// so far (compared in place: no key is built for a hit), else asked of the loader once.
// An empty Ref when the call is not plain.
Ref plain_answer(Table *t, Arguments &values, PyObject *kwnames) {
    Batch *b = t->batch;
    const State &s = *b->state;
    const Py_ssize_t n = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    constexpr Py_ssize_t most = 8;
    if (n > most) return Ref();
    PyObject *fields[most], *classes[most];
    PyObject *const *given = values.given();
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = given[i];
        if (is(v, s.plain_sum_type)) {
            // Seen plain when it was made for this batch; still one of the driver's classes.
            const PlainSum *p = reinterpret_cast<PlainSum *>(v);
            if (p->cls == nullptr || b->aggregates == nullptr || dict_get(b->aggregates, p->cls) == nullptr)
                return Ref();
            classes[i] = p->cls;
            fields[i] = p->fields;
        } else {
            if ((fields[i] = plain_fields(b, v)) == nullptr) return Ref();
            classes[i] = obj(Py_TYPE(v));
        }
    }
    if (t->aggs == nullptr && (t->aggs = PyList_New(0)) == nullptr) raise_pending();
    Ref shapes = as_ref(t->aggs);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(shapes.get()); i++) {
        PyObject *pair = PyList_GET_ITEM(shapes.get(), i);
        if (shape_matches(PyTuple_GET_ITEM(pair, 0), classes, kwnames, fields)) return as_ref(PyTuple_GET_ITEM(pair, 1));
    }
    Ref shape = Ref::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *entry = PyTuple_Pack(3, PyTuple_GET_ITEM(kwnames, i), classes[i], fields[i]);
        if (entry == nullptr) raise_pending();
        PyTuple_SET_ITEM(shape.get(), i, entry);
    }
    Ref kwargs = kwargs_dict(values.real(), kwnames);
    Ref table = as_ref(obj(t));
    Ref answered = call_method(loader_of(t), s.str_aggregate, obj(t), kwargs.get());
    Ref pair = Ref::steal(PyTuple_Pack(2, shape.get(), answered.get()));
    check(PyList_Append(shapes.get(), pair.get()));
    return answered;
}

Ref aggregate_of(PyObject *callable, Arguments &values, std::size_t nargsf, PyObject *kwnames) {
    PyObject *self = bound_self(callable);
    if (self == nullptr) raise_pending();
    Answer *a = as_answer(self);
    Ref held = as_ref(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Table *t = table_of(a);
    Ref table = as_ref(obj(t));
    const State &s = *t->batch->state;
    Ref answered;
    if (nargs == 0) {
        answered = plain_answer(t, values, kwnames);
        if (!answered) {
            Ref kwargs = kwargs_dict(values.real(), kwnames);
            answered = call_method(loader_of(t), s.str_aggregate, obj(t), kwargs.get());
        }
    }
    if (answered && answered.get() != Py_None) {
        PyObject *result = answered.get();
        if (a->key != nullptr) {
            if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != 2 || !PyDict_Check(PyTuple_GET_ITEM(result, 0))) {
                PyErr_SetString(PyExc_TypeError, "loader.aggregate() must give (by_key, empty) for a keyed table");
                raise_pending();
            }
            result = dict_get(PyTuple_GET_ITEM(answered.get(), 0), a->key);
            if (result == nullptr) result = PyTuple_GET_ITEM(answered.get(), 1);
        }
        if (!PyDict_Check(result)) {
            PyErr_SetString(PyExc_TypeError, "loader.aggregate() must give dicts");
            raise_pending();
        }
        return Ref::steal(PyDict_Copy(result));
    }
    PyObject *const *real_args = values.real();
    Ref real = as_ref(real_of(a));
    Ref aggregate = Ref::steal(PyObject_GetAttr(real.get(), s.str_aggregate.get()));
    return Ref::steal(PyObject_Vectorcall(aggregate.get(), real_args, static_cast<std::size_t>(nargs) |
                                          (real_args == values.given() ? (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET)
                                                                       : PY_VECTORCALL_ARGUMENTS_OFFSET),
                                          kwnames));
}

// answer.aggregate(*args, **kwargs)
PyObject *answer_aggregate(PyObject *callable, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    return guarded([&]() -> Ref {
        const Py_ssize_t n = PyVectorcall_NARGS(nargsf) + (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
        // PlainSums come only with a callable bound to an answer of an open table.
        PyObject *self = reinterpret_cast<Bound *>(callable)->self;
        const Table *t = self != nullptr ? as_answer(self)->table : nullptr;
        Arguments values(t != nullptr ? t->batch->state : nullptr, args, n);
        try {
            return aggregate_of(callable, values, nargsf, kwnames);
        } catch (PyErrorSet &) {
            values.on_error();
            throw;
        }
    });
}

PyObject *answer_getattro(PyObject *self, PyObject *name) {
    return guarded([&]() -> Ref {
        Answer *a = as_answer(self);
        const State &s = *table_of(a)->batch->state;
        Batch *b = a->table->batch;
        if (same_name(name, s.str_aggregate)) return batch_bound(b, b->aggregate_fn, self, answer_aggregate);
        if (same_name(name, s.str_count)) return batch_bound(b, b->count_fn, self, answer_count);
        return Ref::steal(PyObject_GetAttr(real_of(a), name));
    });
}

PyObject *answer_repr(PyObject *self) {
    return guarded([&]() -> Ref {
        Answer *a = as_answer(self);
        PyObject *model = a->table != nullptr ? a->table->model : nullptr;
        if (model != nullptr && PyType_Check(model))
            return Ref::steal(PyUnicode_FromFormat("<batched query of %s>", reinterpret_cast<PyTypeObject *>(model)->tp_name));
        return Ref::steal(PyUnicode_FromString("<batched query>"));
    });
}

PyType_Slot answer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<answer_clear>)},
    {Py_tp_traverse, reinterpret_cast<void *>(answer_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(answer_clear)},
    {Py_tp_getattro, reinterpret_cast<void *>(answer_getattro)},
    {Py_tp_repr, reinterpret_cast<void *>(answer_repr)},
    {Py_tp_iter, reinterpret_cast<void *>(answer_iter)},
    {Py_nb_bool, reinterpret_cast<void *>(answer_bool)},
    {Py_mp_length, reinterpret_cast<void *>(answer_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(answer_subscript)},
    {0, nullptr},
};

// ---- ManagerStandIn

ManagerStandIn *as_manager(PyObject *o) { return reinterpret_cast<ManagerStandIn *>(o); }

int manager_traverse(PyObject *self, visitproc visit, void *arg) {
    ManagerStandIn *m = as_manager(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj(m->batch));
    Py_VISIT(m->cls);
    Py_VISIT(m->keyed);
    Py_VISIT(m->qkeyed);
    Py_VISIT(m->once);
    Py_VISIT(m->all);
    Py_VISIT(m->filter_fn);
    Py_VISIT(m->all_fn);
    return 0;
}

int manager_clear(PyObject *self) {
    ManagerStandIn *m = as_manager(self);
    Py_CLEAR(m->cls);
    Py_CLEAR(m->keyed);
    Py_CLEAR(m->qkeyed);
    Py_CLEAR(m->once);
    Py_CLEAR(m->all);
    Py_CLEAR(m->filter_fn);
    Py_CLEAR(m->all_fn);
    return 0;
}

int manager_drop(PyObject *self) {
    manager_clear(self);
    Py_CLEAR(as_manager(self)->batch);
    return 0;
}

ManagerStandIn *open_manager(PyObject *callable) {
    PyObject *self = bound_self(callable);
    if (self == nullptr) raise_pending();
    ManagerStandIn *m = as_manager(self);
    if (m->cls == nullptr || m->batch->driver == nullptr) closed();
    return m;
}

// The real manager's method name, read afresh, called with these arguments.
Ref real_call(ManagerStandIn *m, const Ref &name, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    Ref objects = Ref::steal(PyObject_GetAttr(m->cls, m->batch->state->str_objects.get()));
    Ref f = Ref::steal(PyObject_GetAttr(objects.get(), name.get()));
    return Ref::steal(PyObject_Vectorcall(f.get(), args, nargsf, kwnames));
}

// A value a Q child may hold for its arguments to be keyed: compared by type and value.
bool plain_q_value(PyObject *v) noexcept {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v);
}

// The structural key of a Q tree: (connector, negated, child, ...), a child a node's key
// or (name, type, value); an empty Ref for a tree of another shape. Read from the nodes'
// own dictionaries: nothing of Python runs.
Ref q_key(PyObject *q_type, PyObject *node, PyObject *names, int depth) {
    if (Py_TYPE(node) != reinterpret_cast<PyTypeObject *>(q_type) || depth > 32) return Ref();
    Ref d = Ref::steal_or_null(PyObject_GenericGetDict(node, nullptr));
    if (!d) raise_pending();
    if (!PyDict_CheckExact(d.get())) return Ref();
    PyObject *connector = dict_get(d.get(), PyTuple_GET_ITEM(names, 0));
    PyObject *negated = dict_get(d.get(), PyTuple_GET_ITEM(names, 1));
    PyObject *children = dict_get(d.get(), PyTuple_GET_ITEM(names, 2));
    if (connector == nullptr || !PyUnicode_CheckExact(connector) || negated == nullptr || !PyBool_Check(negated) ||
        children == nullptr || !PyList_CheckExact(children))
        return Ref();
    Ref list = Ref::borrow(children);
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    Ref key = Ref::steal(PyTuple_New(n + 2));
    PyTuple_SET_ITEM(key.get(), 0, Py_NewRef(connector));
    PyTuple_SET_ITEM(key.get(), 1, Py_NewRef(negated));
    for (Py_ssize_t i = 0; i < n; i++) {
        // The list may not change under us: no code runs, but it is held all the same.
        if (i >= PyList_GET_SIZE(list.get())) return Ref();
        PyObject *child = PyList_GET_ITEM(list.get(), i);
        PyObject *entry;
        if (PyTuple_CheckExact(child)) {
            if (PyTuple_GET_SIZE(child) != 2) return Ref();
            PyObject *name = PyTuple_GET_ITEM(child, 0), *value = PyTuple_GET_ITEM(child, 1);
            if (!PyUnicode_CheckExact(name) || !plain_q_value(value)) return Ref();
            entry = PyTuple_Pack(3, name, obj(Py_TYPE(value)), value);
            if (entry == nullptr) raise_pending();
        } else {
            Ref inner = q_key(q_type, child, names, depth + 1);
            if (!inner) return Ref();
            entry = inner.release();
        }
        PyTuple_SET_ITEM(key.get(), i + 2, entry);
    }
    return key;
}

// The key the tables of filter(*args, field=...) are registered under, the args all Q
// trees of the keyed shape: (tuple of their structural keys, field); else an empty Ref.
Ref q_args_key(Batch *b, PyObject *const *args, Py_ssize_t nargs, PyObject *field) {
    if (b->q_type == nullptr || b->q_names == nullptr) return Ref();
    Ref keys = Ref::steal(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Ref k = q_key(b->q_type, args[i], b->q_names, 0);
        if (!k) return Ref();
        PyTuple_SET_ITEM(keys.get(), i, k.release());
    }
    return Ref::steal(PyTuple_Pack(2, keys.get(), field));
}

// The keyed table among tables that holds value, or null.
Table *holding(PyObject *tables, PyObject *value) {
    PyObject *vt = obj(Py_TYPE(value));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tables); i++) {
        Table *t = as_table(PyList_GET_ITEM(tables, i));
        if (vt != t->key_type || t->broken) continue;
        if (check(PySet_Contains(t->keys, value))) return t;
    }
    return nullptr;
}

// t appended to the list of tables under key in map, unless there already.
void register_keyed(PyObject *map, PyObject *key, Table *t) {
    PyObject *tables = dict_get(map, key);
    Ref list;
    if (tables == nullptr) {
        list = Ref::steal(PyList_New(0));
        check(PyDict_SetItem(map, key, list.get()));
    } else {
        list = as_ref(tables);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++)
        if (PyList_GET_ITEM(list.get(), i) == obj(t)) return;
    check(PyList_Append(list.get(), obj(t)));
}

PyObject *manager_filter(PyObject *callable, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    return guarded([&]() -> Ref {
        ManagerStandIn *m = open_manager(callable);
        Ref held = as_ref(obj(m));
        Batch *b = m->batch;
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        PyObject *field = nullptr, *value = nullptr;
        Ref once_key, q_key_of_call;
        if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 1) {
            field = PyTuple_GET_ITEM(kwnames, 0);
            value = args[nargs];
            if (nargs == 0) {
                if (once_value(value)) {
                    once_key = Ref::steal(PyTuple_Pack(2, field, value));
                    if (PyObject *t = dict_get(m->once, once_key.get())) return new_answer(as_table(t), nullptr);
                } else if (PyObject *tables = dict_get(m->keyed, field)) {
                    if (Table *t = holding(tables, value)) return new_answer(t, value);
                }
            } else if (!once_value(value)) {
                q_key_of_call = q_args_key(b, args, nargs, field);
                if (q_key_of_call)
                    if (PyObject *tables = dict_get(m->qkeyed, q_key_of_call.get()))
                        if (Table *t = holding(tables, value)) return new_answer(t, value);
            }
        }
        Ref driver = as_ref(b->driver);
        Ref a = args_tuple(args, nargs);
        Ref kw = kwargs_dict(args + nargs, kwnames);
        Ref found = call_method(driver.get(), b->state->str_filter, obj(b), m->cls, a.get(), kw.get());
        if (!is(found.get(), b->state->table_type)) return found;
        Table *t = as_table(found.get());
        if (t->keys != Py_None) {
            if (value == nullptr || once_value(value)) {
                PyErr_SetString(PyExc_TypeError, "driver.filter() gave a keyed table for a call without one key");
                raise_pending();
            }
            if (m->keyed == nullptr) closed();
            // Q arguments of another shape: answered, not kept (the driver is asked again).
            if (nargs == 0) register_keyed(m->keyed, field, t);
            else if (q_key_of_call) register_keyed(m->qkeyed, q_key_of_call.get(), t);
            return new_answer(t, value);
        }
        if (once_key && m->once != nullptr) check(PyDict_SetItem(m->once, once_key.get(), obj(t)));
        return new_answer(t, nullptr);
    });
}

PyObject *manager_all(PyObject *callable, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    return guarded([&]() -> Ref {
        ManagerStandIn *m = open_manager(callable);
        Ref held = as_ref(obj(m));
        Batch *b = m->batch;
        if (PyVectorcall_NARGS(nargsf) != 0 || kwnames != nullptr) return real_call(m, b->state->str_all, args, nargsf, kwnames);
        if (m->all != nullptr) return new_answer(as_table(m->all), nullptr);
        Ref driver = as_ref(b->driver);
        Ref found = call_method(driver.get(), b->state->str_all, obj(b), m->cls);
        if (!is(found.get(), b->state->table_type)) return found;
        if (m->all == nullptr) m->all = Py_NewRef(found.get());
        return new_answer(as_table(found.get()), nullptr);
    });
}

PyObject *manager_getattro(PyObject *self, PyObject *name) {
    return guarded([&]() -> Ref {
        ManagerStandIn *m = as_manager(self);
        const State &s = *m->batch->state;
        if (same_name(name, s.str_filter) && m->filter_fn != nullptr) return as_ref(m->filter_fn);
        if (same_name(name, s.str_all) && m->all_fn != nullptr) return as_ref(m->all_fn);
        if (m->cls == nullptr) closed();
        Ref objects = Ref::steal(PyObject_GetAttr(m->cls, s.str_objects.get()));
        return Ref::steal(PyObject_GetAttr(objects.get(), name));
    });
}

PyObject *manager_repr(PyObject *self) {
    ManagerStandIn *m = as_manager(self);
    return PyUnicode_FromFormat("<batched manager of %R>", m->cls ? m->cls : Py_None);
}

PyType_Slot manager_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<manager_drop>)},
    {Py_tp_traverse, reinterpret_cast<void *>(manager_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(manager_clear)},
    {Py_tp_getattro, reinterpret_cast<void *>(manager_getattro)},
    {Py_tp_repr, reinterpret_cast<void *>(manager_repr)},
    {0, nullptr},
};

// ---- ModelStandIn

ModelStandIn *as_model(PyObject *o) { return reinterpret_cast<ModelStandIn *>(o); }

int model_traverse(PyObject *self, visitproc visit, void *arg) {
    ModelStandIn *m = as_model(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj(m->batch));
    Py_VISIT(m->cls);
    Py_VISIT(m->manager);
    return 0;
}

int model_clear(PyObject *self) {
    ModelStandIn *m = as_model(self);
    Py_CLEAR(m->cls);
    Py_CLEAR(m->manager);
    return 0;
}

int model_drop(PyObject *self) {
    model_clear(self);
    Py_CLEAR(as_model(self)->batch);
    return 0;
}

PyObject *model_getattro(PyObject *self, PyObject *name) {
    return guarded([&]() -> Ref {
        ModelStandIn *m = as_model(self);
        if (m->cls == nullptr) closed();
        if (same_name(name, m->batch->state->str_objects)) return as_ref(m->manager);
        return Ref::steal(PyObject_GetAttr(m->cls, name));
    });
}

PyObject *model_repr(PyObject *self) {
    ModelStandIn *m = as_model(self);
    return PyUnicode_FromFormat("<batched %R>", m->cls ? m->cls : Py_None);
}

PyType_Slot model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<model_drop>)},
    {Py_tp_traverse, reinterpret_cast<void *>(model_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(model_clear)},
    {Py_tp_getattro, reinterpret_cast<void *>(model_getattro)},
    {Py_tp_repr, reinterpret_cast<void *>(model_repr)},
    {0, nullptr},
};

#if PY_VERSION_HEX < 0x030C0000
#define MC_VC_MEMBER {"__vectorcalloffset__", T_PYSSIZET, offsetof(Bound, vectorcall), READONLY, nullptr}
#else
#define MC_VC_MEMBER {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Bound, vectorcall), Py_READONLY, nullptr}
#endif

PyMemberDef bound_members[] = {MC_VC_MEMBER, {nullptr, 0, 0, 0, nullptr}};

PyType_Slot bound_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<bound_clear>)},
    {Py_tp_traverse, reinterpret_cast<void *>(bound_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(bound_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_members, bound_members},
    {0, nullptr},
};

}  // namespace

// The field names of a plain aggregate: an instance of a class the driver named, with
// nothing set beyond what that class sets for one made from field names; else null.
PyObject *plain_fields(Batch *b, PyObject *v) {
    const State &s = *b->state;
    PyTypeObject *cls = Py_TYPE(v);
    PyObject *size = b->aggregates != nullptr ? dict_get(b->aggregates, obj(cls)) : nullptr;
    if (size == nullptr || !PyLong_CheckExact(size)) return nullptr;
    if (cls->tp_dictoffset == 0 && !(cls->tp_flags & MC_BATCH_MANAGED_DICT)) return nullptr;
    Ref d = Ref::steal(PyObject_GenericGetDict(v, nullptr));
    if (!PyDict_CheckExact(d.get()) || PyDict_GET_SIZE(d.get()) != PyLong_AsSsize_t(size)) return nullptr;
    PyObject *made = dict_get(d.get(), s.name__constructor_args.get());
    if (made == nullptr || !PyTuple_CheckExact(made) || PyTuple_GET_SIZE(made) != 2) return nullptr;
    PyObject *fields = PyTuple_GET_ITEM(made, 0), *kw = PyTuple_GET_ITEM(made, 1);
    if (!PyTuple_CheckExact(fields) || !PyDict_CheckExact(kw) || PyDict_GET_SIZE(kw) != 0) return nullptr;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(fields); j++)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(fields, j))) return nullptr;
    if (dict_get(d.get(), s.str_filter.get()) != Py_None) return nullptr;
    if (dict_get(d.get(), s.name_distinct.get()) != Py_False) return nullptr;
    if (dict_get(d.get(), s.name_default.get()) != Py_None) return nullptr;
    PyObject *extra = dict_get(d.get(), s.name_extra.get());
    if (extra == nullptr || !PyDict_CheckExact(extra) || PyDict_GET_SIZE(extra) != 0) return nullptr;
    // Borrowed from the instance's dict, which the call's argument holds.
    return fields;
}

bool answers_aggregate(Batch *b, PyObject *f) noexcept {
    if (!is(f, b->state->bound_type)) return false;
    const Bound *bound = reinterpret_cast<Bound *>(f);
    if (bound->vectorcall != answer_aggregate || bound->self == nullptr) return false;
    const Table *t = as_answer(bound->self)->table;
    return t != nullptr && t->batch == b && t->loader != nullptr;
}

void empty_table(Table *t) noexcept {
    Py_CLEAR(t->spare);
    Py_CLEAR(t->maker);
    Py_CLEAR(t->loader);
    Py_CLEAR(t->rows);
    Py_CLEAR(t->counts);
    Py_CLEAR(t->aggs);
    Py_CLEAR(t->items);
}

void empty_manager(ManagerStandIn *m) noexcept {
    if (m == nullptr) return;
    if (m->keyed != nullptr) PyDict_Clear(m->keyed);
    if (m->qkeyed != nullptr) PyDict_Clear(m->qkeyed);
    if (m->once != nullptr) PyDict_Clear(m->once);
    Py_CLEAR(m->all);
    // Each holds the manager: a cycle that closing breaks.
    Py_CLEAR(m->filter_fn);
    Py_CLEAR(m->all_fn);
}

Ref new_model_stand_in(Batch *b, PyObject *cls) {
    const State &s = *b->state;
    Ref keyed = Ref::steal(PyDict_New());
    Ref once = Ref::steal(PyDict_New());
    Ref qkeyed = Ref::steal(PyDict_New());
    ManagerStandIn *m = alloc<ManagerStandIn>(s.manager_type);
    m->qkeyed = qkeyed.release();
    m->batch = reinterpret_cast<Batch *>(Py_NewRef(obj(b)));
    m->cls = Py_NewRef(cls);
    m->keyed = keyed.release();
    m->once = once.release();
    Ref manager = track(m);
    m->filter_fn = new_bound(s, manager.get(), manager_filter).release();
    m->all_fn = new_bound(s, manager.get(), manager_all).release();
    ModelStandIn *model = alloc<ModelStandIn>(s.model_type);
    model->batch = reinterpret_cast<Batch *>(Py_NewRef(obj(b)));
    model->cls = Py_NewRef(cls);
    model->manager = manager.release();
    return track(model);
}

PyType_Spec model_spec = {
    "models_control.ModelStandIn", sizeof(ModelStandIn), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    model_slots,
};

PyType_Spec manager_spec = {
    "models_control.ManagerStandIn", sizeof(ManagerStandIn), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    manager_slots,
};

PyType_Spec table_spec = {
    "models_control.Table", sizeof(Table), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    table_slots,
};

PyType_Spec answer_spec = {
    "models_control.Answer", sizeof(Answer), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    answer_slots,
};

PyType_Spec bound_spec = {
    "models_control.BoundAnswer", sizeof(Bound), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_HAVE_VECTORCALL,
    bound_slots,
};

}  // namespace mc
