// The configuration stand-in: its callables answer once per batch and arguments.
#include "batch/batch.h"

#include <cstddef>

namespace mc {

namespace {

// Casts any object struct, const or not, for the C API; no reference is taken.
PyObject *obj(const void *p) { return reinterpret_cast<PyObject *>(const_cast<void *>(p)); }

ConfStandIn *as_conf(PyObject *o) { return reinterpret_cast<ConfStandIn *>(o); }
ConfCall *as_call(PyObject *o) { return reinterpret_cast<ConfCall *>(o); }

// The memo key of a call: (id(obj), name, arg) for one str, (id(obj), name, ((type, arg), ...))
// for other hashable arguments; an empty Ref for a call that is not memoized.
Ref memo_key(ConfCall *c, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) return Ref();
    // The key carries the identity of obj, not obj itself, so obj need not be hashable and its own
    // equality is not asked.
    Ref id = id_of(c->obj);
    // Only an exact str takes the short form, as a subclass may have its own hash and equality.
    // The two forms cannot meet in one dict entry: the third item is a str here and a tuple below.
    if (nargs == 1 && PyUnicode_CheckExact(args[0])) return Ref::steal(PyTuple_Pack(3, id.get(), c->name, args[0]));
    // Types stand beside the values because 1, 1.0 and True are equal and hash alike: f(1) gives
    // ((int, 1),) and f(True) gives ((bool, True),). No arguments give an empty tuple, which is a
    // key too.
    Ref typed = Ref::steal(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; i++) {
        PyObject *pair = PyTuple_Pack(2, obj(Py_TYPE(args[i])), args[i]);
        if (pair == nullptr) raise_pending();
        PyTuple_SET_ITEM(typed.get(), i, pair);
    }
    Ref key = Ref::steal(PyTuple_Pack(3, id.get(), c->name, typed.get()));
    // Unhashable arguments are called through.
    if (PyObject_Hash(key.get()) == -1) {
        // Only the TypeError of an unhashable argument means no memo; another error from a
        // __hash__ goes to the caller. It is cleared because conf_call goes on to call the value,
        // which must not start with an exception set.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
        PyErr_Clear();
        return Ref();
    }
    return key;
}

// Looks in the callable's own memo by the bare str, then in the batch's calls by the full key, and
// only then calls the value. An answer for one str is copied into the memo, so the next such call
// builds no tuple. A call that raises records nothing and runs again next time.
PyObject *conf_call(PyObject *self, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    return guarded([&]() -> Ref {
        ConfCall *c = as_call(self);
        // The call below may drop the last other reference to self, and c->memo is still read
        // after it.
        Ref held = Ref::borrow(self);
        if (c->value == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "the batch is closed");
            raise_pending();
        }
        Ref value = Ref::borrow(c->value);
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // The usual call, one str: answered from this callable's own memo.
        const bool one_str = nargs == 1 && kwnames == nullptr && PyUnicode_CheckExact(args[0]);
        // The batch's calls are tested although the memo answers: once they are gone the memo must
        // not answer either, and the call goes straight to the value.
        if (one_str && c->memo != nullptr && c->batch->calls != nullptr)
            if (PyObject *found = dict_get(c->memo, args[0])) return Ref::borrow(found);
        Ref key = memo_key(c, args, nargs, kwnames);
        // Read after memo_key, which can run an argument's __hash__ and so change the batch.
        // Holding it keeps the dict valid for the store after the call.
        Ref calls = Ref::borrow(c->batch->calls);
        if (!key || !calls) return Ref::steal(PyObject_Vectorcall(value.get(), args, nargsf, kwnames));
        if (PyObject *found = dict_get(calls.get(), key.get())) {
            if (one_str && c->memo != nullptr) check(PyDict_SetItem(c->memo, args[0], found));
            return Ref::borrow(found);
        }
        Ref result = Ref::steal(PyObject_Vectorcall(value.get(), args, nargsf, kwnames));
        check(PyDict_SetItem(calls.get(), key.get(), result.get()));
        // The memo is tested again here because call_clear may have emptied this object while the
        // value ran.
        if (one_str && c->memo != nullptr) check(PyDict_SetItem(c->memo, args[0], result.get()));
        return result;
    });
}

int call_traverse(PyObject *self, visitproc visit, void *arg) {
    ConfCall *c = as_call(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj(c->batch));
    Py_VISIT(c->obj);
    Py_VISIT(c->name);
    Py_VISIT(c->value);
    Py_VISIT(c->memo);
    return 0;
}

// Leaves batch in place: conf_call reads c->batch->calls without a null test and may be running on
// an object being cleared. call_drop releases it at deallocation, when no call can be using it.
int call_clear(PyObject *self) {
    ConfCall *c = as_call(self);
    Py_CLEAR(c->obj);
    Py_CLEAR(c->name);
    Py_CLEAR(c->value);
    Py_CLEAR(c->memo);
    return 0;
}

int call_drop(PyObject *self) {
    call_clear(self);
    Py_CLEAR(as_call(self)->batch);
    return 0;
}

PyObject *call_repr(PyObject *self) {
    ConfCall *c = as_call(self);
    return PyUnicode_FromFormat("<batched %R>", c->value ? c->value : Py_None);
}

int conf_traverse(PyObject *self, visitproc visit, void *arg) {
    ConfStandIn *c = as_conf(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj(c->batch));
    Py_VISIT(c->obj);
    Py_VISIT(c->bound);
    return 0;
}

int conf_clear(PyObject *self) {
    ConfStandIn *c = as_conf(self);
    Py_CLEAR(c->obj);
    Py_CLEAR(c->bound);
    return 0;
}

int conf_drop(PyObject *self) {
    conf_clear(self);
    Py_CLEAR(as_conf(self)->batch);
    return 0;
}

// Replaces the generic lookup, so names such as __class__ are also read from the wrapped object. A
// callable is wrapped once in a ConfCall and kept in bound; later reads of the name get the same
// one, with its memo.
PyObject *conf_getattro(PyObject *self, PyObject *name) {
    return guarded([&]() -> Ref {
        ConfStandIn *c = as_conf(self);
        if (c->obj == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "the batch is closed");
            raise_pending();
        }
        Ref bound = Ref::borrow(c->bound);
        if (PyObject *found = dict_get(bound.get(), name)) return Ref::borrow(found);
        Ref value = Ref::steal(PyObject_GetAttr(c->obj, name));
        // Plain values are not kept, so each read asks the object again. Classes are callable but
        // go out unwrapped, so they still work in isinstance and as bases.
        if (!PyCallable_Check(value.get()) || PyType_Check(value.get())) return value;
        Ref memo = Ref::steal(PyDict_New());
        ConfCall *call = alloc<ConfCall>(c->batch->state->conf_call_type);
        call->memo = memo.release();
        // Calls go through this field of the instance, found by the type's __vectorcalloffset__,
        // so it must be set before the object is handed out.
        call->vectorcall = conf_call;
        call->batch = reinterpret_cast<Batch *>(Py_NewRef(obj(c->batch)));
        call->obj = Py_NewRef(c->obj);
        call->name = Py_NewRef(name);
        call->value = value.release();
        Ref made = track(call);
        check(PyDict_SetItem(bound.get(), name, made.get()));
        return made;
    });
}

PyObject *conf_repr(PyObject *self) {
    ConfStandIn *c = as_conf(self);
    return PyUnicode_FromFormat("<batched %R>", c->obj ? c->obj : Py_None);
}

PyType_Slot conf_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<conf_drop>)},
    {Py_tp_traverse, reinterpret_cast<void *>(conf_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(conf_clear)},
    {Py_tp_getattro, reinterpret_cast<void *>(conf_getattro)},
    {Py_tp_repr, reinterpret_cast<void *>(conf_repr)},
    {0, nullptr},
};

#if PY_VERSION_HEX < 0x030C0000
#define MC_VC_MEMBER {"__vectorcalloffset__", T_PYSSIZET, offsetof(ConfCall, vectorcall), READONLY, nullptr}
#else
#define MC_VC_MEMBER {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ConfCall, vectorcall), Py_READONLY, nullptr}
#endif

// A type made from a spec gives its vectorcall offset through this specially named read-only
// member.
PyMemberDef call_members[] = {MC_VC_MEMBER, {nullptr, 0, 0, 0, nullptr}};

PyType_Slot call_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc<call_drop>)},
    {Py_tp_traverse, reinterpret_cast<void *>(call_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(call_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void *>(call_repr)},
    {Py_tp_members, call_members},
    {0, nullptr},
};

}  // namespace

// The dict is made before the object is allocated, so nothing that can raise stands between alloc
// and track.
Ref new_conf_stand_in(Batch *b, PyObject *o) {
    Ref bound = Ref::steal(PyDict_New());
    ConfStandIn *c = alloc<ConfStandIn>(b->state->conf_type);
    c->batch = reinterpret_cast<Batch *>(Py_NewRef(obj(b)));
    c->obj = Py_NewRef(o);
    c->bound = bound.release();
    return track(c);
}

PyType_Spec conf_spec = {
    "models_control.ConfStandIn", sizeof(ConfStandIn), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    conf_slots,
};

PyType_Spec conf_call_spec = {
    "models_control.ConfCall", sizeof(ConfCall), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_HAVE_VECTORCALL,
    call_slots,
};

}  // namespace mc
