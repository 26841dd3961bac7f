// The batch's answers: the row a batched method call receives as request, the stand-ins
// for the classes it receives, and the per-key tables they answer from. A hit is a
// dictionary or set lookup in C; everything else goes to the Python driver, which holds
// every decision of what may be answered.
#pragma once

#include <cstring>
#include <new>

#include "common/state.h"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define MC_T_OBJECT T_OBJECT
#define MC_T_OBJECT_EX T_OBJECT_EX
#define MC_T_BOOL T_BOOL
#define MC_RO READONLY
#else
#define MC_T_OBJECT Py_T_OBJECT_EX
#define MC_T_OBJECT_EX Py_T_OBJECT_EX
#define MC_T_BOOL Py_T_BOOL
#define MC_RO Py_READONLY
#endif

// Types whose instances' dictionary the interpreter keeps itself.
#if PY_VERSION_HEX >= 0x030B0000
#define MC_BATCH_MANAGED_DICT Py_TPFLAGS_MANAGED_DICT
#else
#define MC_BATCH_MANAGED_DICT 0
#endif

namespace mc {

struct Table;

struct Batch {
    PyObject_HEAD
    State *state;         // of the module below, which lives as long as this
    PyObject *module;     // held until deallocation, not cleared
    PyObject *driver;
    PyObject *connection;
    PyObject *models;      // id(cls) -> ModelStandIn
    PyObject *confs;       // id(obj) -> ConfStandIn
    PyObject *rows;        // id(instance) -> Row
    PyObject *failures;    // (id(instance), attrname) -> exception
    PyObject *stack;       // row, figure, row, figure, ...: the computations, innermost last
    PyObject *calls;       // the configuration answers
    PyObject *raw_tables;  // statement -> list of dicts key -> row tuple
    PyObject *tables;      // every Table made, so that close() can empty them
    PyObject *groups;      // every Group made, likewise
    PyObject *readable;    // id(figure descriptor) -> (it, its Figure or None): how a read of it is answered
    PyObject *aggregates;  // class -> number of entries of a plain instance's __dict__
    PyObject *q_type;      // django.db.models.Q, set by the driver, or null
    PyObject *q_names;     // ("connector", "negated", "children"), interned: what a Q node's key reads
    // An answer's count and aggregate callables, reused while nothing else holds them.
    PyObject *count_fn;
    PyObject *aggregate_fn;
    // The aggregate class whose construction from one field name was seen to give a plain
    // instance in this batch, while its version tag is sum_tag: field -> PlainSum.
    PyObject *sum_cls;
    unsigned int sum_tag;
    PyObject *sums;
    PyObject *constructed;  // classes whose Sum(field) the batch may stand in for: made by Django's code alone
    PyObject *weakreflist;
};

struct Group {
    PyObject_HEAD
    PyObject *model;
    PyObject *instances;
    PyObject *figures;  // dict attrname -> Figure
    PyObject *info;
    char direct;
};

struct Figure {
    PyObject_HEAD
    PyObject *attrname;
    PyObject *method;
    PyObject *stand_ins;  // tuple
    PyObject *info;
};

struct Row {
    PyObject_HEAD
    Batch *batch;         // held until deallocation
    PyObject *instance;
    Group *group;
    PyObject *dict;       // the instance's own __dict__, or null when it has none
};

struct ModelStandIn {
    PyObject_HEAD
    Batch *batch;
    PyObject *cls;
    PyObject *manager;  // ManagerStandIn
};

struct ManagerStandIn {
    PyObject_HEAD
    Batch *batch;
    PyObject *cls;
    PyObject *keyed;      // field -> list of keyed Tables
    PyObject *qkeyed;     // (structural key of the Q arguments, field) -> list of keyed Tables
    PyObject *once;       // (field, value) -> once Table
    PyObject *all;        // the all-table, or null
    PyObject *filter_fn;  // the bound callables, made once
    PyObject *all_fn;
};

struct Table {
    PyObject_HEAD
    Batch *batch;
    PyObject *model;
    PyObject *field;
    PyObject *keys;      // set, or None for a once table
    PyObject *key_type;  // type of the keys, or None
    PyObject *loader;
    PyObject *rows;      // loaded rows: dict (keyed) or list (once), null until asked
    PyObject *counts;    // dict or int, null until asked
    PyObject *aggs;      // list of (shape, answer), the answer None: not answered
    PyObject *items;     // k -> row, for once tables without their rows
    PyObject *spare;     // the last Answer made, reused while nothing else holds it
    // (model, names, db, state class) where rows holds each key's values rather than its
    // instances: an answer builds its own instances from them, once.
    PyObject *maker;
    char order_known;
    char broken;
};

struct Answer {
    PyObject_HEAD
    Table *table;
    PyObject *key;   // null for a once table
    PyObject *real;   // the real query set, made on first need
    PyObject *built;  // the instances built for it from its table's values
};

// filter/all of a manager stand-in, aggregate/count of an answer: a C callable bound to
// its object.
struct Bound {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *self;
};

// What a method body's Sum(field) stands for while it is bound for the batch's own
// aggregate answer: the class and the argument it would have been called with.
struct PlainSum {
    PyObject_HEAD
    PyObject *cls;
    PyObject *field;
    PyObject *fields;  // (field,), as the real instance's _constructor_args holds it
};

struct ConfStandIn {
    PyObject_HEAD
    Batch *batch;
    PyObject *obj;
    PyObject *bound;  // name -> ConfCall
};

struct ConfCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Batch *batch;
    PyObject *obj;
    PyObject *name;
    PyObject *value;
    PyObject *memo;  // str argument -> answer, the hits of batch.calls without making their key
};

// Creates the batch's types for module into s; throws on failure.
void make_batch_types(State &s, PyObject *module);

// The row tuple a raw single-key statement would fetch, from the batch's SQL tables;
// an empty Ref when not answered (the caller runs the statement).
Ref batch_raw(Batch *b, PyObject *connection, PyObject *statement, PyObject *key);

// The batch of a method's request when it is a row of this module's row type, else null:
// the one test the call boundary makes.
inline Batch *batch_of_request(const State &s, PyObject *request) noexcept {
    return Py_TYPE(request) == s.row_type_ptr ? reinterpret_cast<Row *>(request)->batch : nullptr;
}

// The raw-SQL block of a batched call: the row from the batch's tables when the module's
// connection global, read afresh, is the batch's connection and the key is an int; an
// empty Ref when the real block must run.
Ref batch_fetch_row(const Call &cx, PyObject *request, PyObject *statement);

// cls(field), read by a method body as its Sum global just before calling aggregate with
// it: a PlainSum when the call is batched, aggregate is this batch's own answer and cls
// is the class this batch saw give plain instances (its version tag unchanged since);
// else the real call. A real call first makes *earlier real, when it is a PlainSum made
// for the same aggregate call, so that the classes are called in the body's order.
struct Method;
Ref sum_for(const Call &cx, const Method &aggregate, const Ref &field, Ref *earlier = nullptr);

// Whether f is the aggregate callable of an answer of b.
bool answers_aggregate(Batch *b, PyObject *f) noexcept;

// The instance a PlainSum stands for, made now.
Ref real_sum(PyObject *plain);

// The field names of a plain aggregate (borrowed from v), or null.
PyObject *plain_fields(Batch *b, PyObject *v);

// batch.compute(row, figure)
Ref batch_compute(Batch *b, Row *row, Figure *figure);

// batch.read(instance, descriptor): a figure descriptor read on an instance while the batch
// runs; batch.read_as(descriptor, figure) keeps the driver's answer for the next reads.
Ref batch_read(Batch *b, PyObject *instance, PyObject *descriptor);
PyObject *batch_build(PyObject *type, PyObject *const *args, Py_ssize_t nargs);
// Batch.build's steps: a list of model instances from rows of values of names.
Ref build_instances(const State &s, PyObject *model, PyObject *names, PyObject *db, PyObject *values,
                    PyObject *state_class);
PyObject *batch_group_by(PyObject *type, PyObject *const *args, Py_ssize_t nargs);
PyObject *batch_convert_rows(PyObject *type, PyObject *const *args, Py_ssize_t nargs);
void batch_read_as(Batch *b, PyObject *descriptor, PyObject *figure);

// The parts of the types defined in each file.
extern PyType_Spec batch_spec, group_spec, figure_spec, row_spec, model_spec, manager_spec, table_spec,
    answer_spec, conf_spec, conf_call_spec, bound_spec, plain_sum_spec;

Ref new_model_stand_in(Batch *b, PyObject *cls);
Ref new_conf_stand_in(Batch *b, PyObject *obj);
Ref new_row(Batch *b, PyObject *instance, Group *group);
void empty_table(Table *t) noexcept;
int empty_group(PyObject *g);
int empty_row(PyObject *r);
void empty_manager(ManagerStandIn *m) noexcept;

// ---- small helpers shared by the files

inline PyTypeObject *as_type(const Ref &r) noexcept { return reinterpret_cast<PyTypeObject *>(r.get()); }
inline bool is(PyObject *o, const Ref &type) noexcept { return Py_TYPE(o) == as_type(type); }

// name == interned, for an attribute name: a different interned string is another name.
inline bool same_name(PyObject *name, const Ref &interned) {
    if (name == interned.get()) return true;
    if (!PyUnicode_Check(name) || PyUnicode_CHECK_INTERNED(name)) return false;
    return PyUnicode_Compare(name, interned.get()) == 0;
}

// id(o) as the key of an identity map.
inline Ref id_of(PyObject *o) { return Ref::steal(PyLong_FromVoidPtr(o)); }

// d[key] or null (borrowed); raises on a failed lookup.
inline PyObject *dict_get(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (v == nullptr && PyErr_Occurred()) raise_pending();
    return v;
}

// The pending exception, normalised, with its traceback; and the same raised again.
inline Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type = Ref::steal_or_null(t), traceback = Ref::steal_or_null(tb);
    if (tb != nullptr) PyException_SetTraceback(v, tb);
    return Ref::steal(v);
#endif
}
inline void restore_error(Ref error) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release());
#else
    PyObject *v = error.release();
    PyObject *tb = PyException_GetTraceback(v);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(v))), v, tb);
#endif
}

// Runs f at a slot's boundary: its result, or null with the Python error set.
template <class F>
PyObject *guarded(F &&f) noexcept {
    try {
        return f().release();
    } catch (PyErrorSet &) {
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "models_control: unexpected C++ exception");
    }
    return nullptr;
}

// A new GC object of type, zero-filled past its header (not yet tracked).
template <class T>
T *alloc(const Ref &type) {
    T *o = PyObject_GC_New(T, as_type(type));
    if (o == nullptr) raise_pending();
    std::memset(reinterpret_cast<char *>(o) + sizeof(PyObject), 0, sizeof(T) - sizeof(PyObject));
    return o;
}
template <class T>
Ref track(T *o) {
    PyObject_GC_Track(reinterpret_cast<PyObject *>(o));
    return Ref::steal(reinterpret_cast<PyObject *>(o));
}

// The common deallocation of these types: untrack, clear, free, release the type.
template <int (*Drop)(PyObject *)>
void dealloc(PyObject *self) {
    // The instance's reference to its heap type, released once its memory is gone.
    Ref type = Ref::steal_or_null(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    PyObject_GC_UnTrack(self);
    Drop(self);
    PyObject_GC_Del(self);
}

}  // namespace mc
