// A method body's Sum(field) inside a batch: when the aggregate it is made for is the
// batch's own answer and the class is one the batch saw make plain instances, a PlainSum
// stands for it. The answer's table lookup reads its class and field names; anything
// else gets the real instance, made from the same class and argument when first needed.
#include "batch/batch.h"

#include "common/host.h"

namespace mc {

namespace {

PlainSum *as_plain(PyObject *o) { return reinterpret_cast<PlainSum *>(o); }

int plain_sum_traverse(PyObject *self, visitproc visit, void *arg) {
    PlainSum *p = as_plain(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(p->cls);
    Py_VISIT(p->field);
    Py_VISIT(p->fields);
    return 0;
}

int plain_sum_clear(PyObject *self) {
    PlainSum *p = as_plain(self);
    Py_CLEAR(p->cls);
    Py_CLEAR(p->field);
    Py_CLEAR(p->fields);
    return 0;
}

PyObject *plain_sum_repr(PyObject *self) {
    PlainSum *p = as_plain(self);
    return PyUnicode_FromFormat("<batched %R(%R)>", p->cls ? p->cls : Py_None, p->field ? p->field : Py_None);
}

PyType_Slot plain_sum_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<plain_sum_clear>)},
    {Py_tp_traverse, reinterpret_cast<void *>(plain_sum_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(plain_sum_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(plain_sum_repr)},
    {0, nullptr},
};

// Whether cls's attributes are still those it had under tag.
bool same_tag(PyTypeObject *cls, unsigned int tag) noexcept {
    return tag != 0 && cls->tp_version_tag == tag && tag_valid(cls);
}

// made, just returned by cls(field) while cls kept its version tag, stands for every later
// cls(field) of this batch under that tag when it is a plain instance of cls made from
// exactly that argument: kept as a PlainSum for field.
void remember(Batch *b, PyObject *cls, unsigned int tag, PyObject *field, PyObject *made) {
    if (b->sums == nullptr || Py_TYPE(made) != reinterpret_cast<PyTypeObject *>(cls)) return;
    // The driver names the classes made by Django's own code alone: any other's making runs.
    if (b->constructed == nullptr || dict_get(b->constructed, cls) == nullptr) return;
    PyObject *fields = plain_fields(b, made);
    if (fields == nullptr || PyTuple_GET_SIZE(fields) != 1 || PyTuple_GET_ITEM(fields, 0) != field) return;
    if (b->sum_cls != cls || b->sum_tag != tag) {
        // Another class, or the same one changed: what was seen of the old one goes.
        PyDict_Clear(b->sums);
        Py_XSETREF(b->sum_cls, Py_NewRef(cls));
        b->sum_tag = tag;
    }
    PlainSum *p = alloc<PlainSum>(b->state->plain_sum_type);
    p->cls = Py_NewRef(cls);
    p->field = Py_NewRef(field);
    p->fields = Py_NewRef(fields);
    Ref plain = track(p);
    check(PyDict_SetItem(b->sums, field, plain.get()));
}

}  // namespace

Ref real_sum(PyObject *plain) {
    PlainSum *p = as_plain(plain);
    PyObject *args[] = {nullptr, p->field};
    return Ref::steal(PyObject_Vectorcall(p->cls, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref sum_for(const Call &cx, const Method &aggregate, const Ref &field, Ref *earlier) {
    Ref cls = global(cx, cx->str_Sum);
    Batch *b = cx.batch;
    if (b == nullptr || aggregate.self || !answers_aggregate(b, aggregate.callable.get()))
        return call(cx, cls, field);
    PyObject *c = cls.get();
    // Only a class whose construction is type's own: its __new__ and __init__ are found
    // on it, under its version tag.
    const bool candidate = Py_IS_TYPE(c, &PyType_Type) && PyUnicode_CheckExact(field.get());
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(c);
    if (candidate && c == b->sum_cls && same_tag(t, b->sum_tag) && b->sums != nullptr)
        if (PyObject *plain = dict_get(b->sums, field.get())) return Ref::borrow(plain);
    if (earlier != nullptr && *earlier && is(earlier->get(), cx->plain_sum_type)) *earlier = real_sum(earlier->get());
    if (!candidate) return call(cx, cls, field);
    // Before 3.12 a type's tag is assigned by a lookup through the type cache.
    (void)internals::lookup(t, cx->name__constructor_args.get());
    const unsigned int tag = version_tag(t);
    Ref made = call(cx, cls, field);
    if (same_tag(t, tag)) remember(b, c, tag, field.get(), made.get());
    return made;
}

PyType_Spec plain_sum_spec = {
    "models_control.PlainSum", sizeof(PlainSum), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    plain_sum_slots,
};

}  // namespace mc
