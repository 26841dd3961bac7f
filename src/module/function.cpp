// The method object type: accessors, the getset table, lifecycle, descriptor, calls, type object.
#include "module/function.h"

#include <cstddef>
#include <new>
#include <vector>

#include "common/compat.h"
#include "common/internals.h"

namespace mc {

// ---- accessors

static PyObject *fn_get_name(Function *f, void *) { return Py_NewRef(f->name); }

static int fn_set_name(Function *f, PyObject *value, void *) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_SETREF(f->name, Py_NewRef(value));
    return 0;
}

static PyObject *fn_get_qualname(Function *f, void *) { return Py_NewRef(f->qualname); }

static int fn_set_qualname(Function *f, PyObject *value, void *) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(f->qualname, Py_NewRef(value));
    return 0;
}

static PyObject *fn_get_doc(Function *f, void *) { return Py_NewRef(f->doc); }

static int fn_set_doc(Function *f, PyObject *value, void *) {
    Py_SETREF(f->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

static PyObject *fn_get_module(Function *f, void *) { return Py_NewRef(f->module); }

static int fn_set_module(Function *f, PyObject *value, void *) {
    Py_SETREF(f->module, Py_NewRef(value ? value : Py_None));
    return 0;
}

static PyObject *fn_get_globals(Function *f, void *) { return Py_NewRef(f->globals); }

static PyObject *fn_get_code(Function *f, void *) { return Py_NewRef(f->code); }

static PyObject *fn_get_none(Function *, void *) { Py_RETURN_NONE; }

static PyObject *fn_get_annotations(Function *f, void *) {
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

static int fn_set_annotations(Function *f, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    return 0;
}

// ---- getset table

#define GETTER(fn) reinterpret_cast<getter>(fn)
#define SETTER(fn) reinterpret_cast<setter>(fn)

static PyGetSetDef fn_getset[] = {
    {"__name__", GETTER(fn_get_name), SETTER(fn_set_name), nullptr, nullptr},
    {"__qualname__", GETTER(fn_get_qualname), SETTER(fn_set_qualname), nullptr, nullptr},
    {"__doc__", GETTER(fn_get_doc), SETTER(fn_set_doc), nullptr, nullptr},
    {"__module__", GETTER(fn_get_module), SETTER(fn_set_module), nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", GETTER(fn_get_globals), nullptr, nullptr, nullptr},
    {"__code__", GETTER(fn_get_code), nullptr, nullptr, nullptr},
    {"__self__", GETTER(fn_get_none), nullptr, nullptr, nullptr},
    {"__closure__", GETTER(fn_get_none), nullptr, nullptr, nullptr},
    {"__defaults__", GETTER(fn_get_none), nullptr, nullptr, nullptr},
    {"__kwdefaults__", GETTER(fn_get_none), nullptr, nullptr, nullptr},
    {"__annotations__", GETTER(fn_get_annotations), SETTER(fn_set_annotations), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods

static PyObject *fn_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->name);
}

// Which proofs of the mirrored internals passed at load, by name: private, for the tests.
static PyObject *fn_proofs(PyObject *, PyObject *) { return internals::results(); }

// A valid version tag of a class, 0 when it has none: the companion keys what it keeps
// of a class across batches on it, as the interpreter's attribute cache does. Before
// 3.12 only a lookup through that cache assigns one.
static PyObject *fn_type_tag(PyObject *, PyObject *cls) {
    if (!PyType_Check(cls)) {
        PyErr_Format(PyExc_TypeError, "_type_tag() takes a class, not %.100s", Py_TYPE(cls)->tp_name);
        return nullptr;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
#if PY_VERSION_HEX < 0x030C0000
    if (!tag_valid(type)) {
        Ref name = Ref::steal_or_null(PyUnicode_FromString("__dict__"));
        if (!name) return nullptr;
        internals::lookup(type, name.get());
    }
#endif
    return PyLong_FromUnsignedLong(version_tag(type));
}

static PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {"_proofs", fn_proofs, METH_NOARGS | METH_STATIC, nullptr},
    {"_internals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(internals::testing)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, nullptr},
    {"_type_tag", fn_type_tag, METH_O | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- lifecycle

static int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    Py_VISIT(f->tb_code);
    Py_VISIT(f->owner);
    return 0;
}

// The owner stays until deallocation, so that state does too; a cycle through it is
// broken at the module's namespace.
static int fn_clear(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    return 0;
}

static void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    // The instance's reference to its heap type, released once its memory is gone.
    Ref type = Ref::steal_or_null(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->tb_code);
    Py_CLEAR(f->owner);
    PyObject_GC_Del(self);
}

static PyObject *fn_repr(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// ---- descriptor: bound method through an instance, the function itself through the class

static PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// ---- calls

static PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    PyObject *const *keys = nkw == 0 ? nullptr : &PyTuple_GET_ITEM(kwnames, 0);
    return invoke(reinterpret_cast<Function *>(self), args, nargs, keys, args + nargs, nkw);
}

// A call with a tuple and a dict: the dict's keys may be anything, and its values are
// held here in case the host mutates the dict while the body runs. Not PyVectorcall_Call,
// which refuses a key that is not a str with a message of its own before the method
// runs, without the method's name or its traceback entry.
static PyObject *fn_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *f = reinterpret_cast<Function *>(self);
    PyObject *const *items = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) return invoke(f, items, nargs, nullptr, nullptr, 0);
    std::vector<Ref> held;
    std::vector<PyObject *> keys, values;
    try {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            held.push_back(Ref::borrow(key));
            held.push_back(Ref::borrow(value));
            keys.push_back(key);
            values.push_back(value);
        }
    } catch (std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    return invoke(f, items, nargs, keys.data(), values.data(), static_cast<Py_ssize_t>(keys.size()));
}

Ref new_function(const MethodDef &def, PyObject *owner, State &state, PyObject *globals, PyObject *code,
                 PyObject *tb_code) {
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", def.cls, def.name));
    Ref module = Ref::steal(PyUnicode_InternFromString("models_control"));
    // A heap type's instances hold a reference to it, which this takes.
    auto *f = PyObject_GC_New(Function, reinterpret_cast<PyTypeObject *>(state.function_type.get()));
    if (f == nullptr) raise_pending();
    f->vectorcall = fn_vectorcall;
    f->def = &def;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->doc = Py_NewRef(Py_None);
    f->dict = nullptr;
    f->globals = Py_NewRef(globals);
    f->code = Py_NewRef(code);
    f->annotations = nullptr;
    f->tb_code = Py_NewRef(tb_code);
    f->weakreflist = nullptr;
    f->owner = Py_NewRef(owner);
    f->state = &state;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return Ref::steal(reinterpret_cast<PyObject *>(f));
}

// ---- type object

#if PY_VERSION_HEX < 0x030C0000
#define MC_T_PYSSIZET T_PYSSIZET
#define MC_READONLY READONLY
#else
#define MC_T_PYSSIZET Py_T_PYSSIZET
#define MC_READONLY Py_READONLY
#endif

static PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", MC_T_PYSSIZET, offsetof(Function, vectorcall), MC_READONLY, nullptr},
    {"__dictoffset__", MC_T_PYSSIZET, offsetof(Function, dict), MC_READONLY, nullptr},
    {"__weaklistoffset__", MC_T_PYSSIZET, offsetof(Function, weakreflist), MC_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(fn_repr)},
    {Py_tp_call, reinterpret_cast<void *>(fn_call)},
    {Py_tp_getattro, reinterpret_cast<void *>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void *>(PyObject_GenericSetAttr)},
    {Py_tp_traverse, reinterpret_cast<void *>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(fn_clear)},
    {Py_tp_methods, fn_methods},
    {Py_tp_getset, fn_getset},
    {Py_tp_members, fn_members},
    {Py_tp_descr_get, reinterpret_cast<void *>(fn_descr_get)},
    {0, nullptr},
};

// Immutable, like the static type it replaces, so lookups through it may be cached;
// not instantiable from Python.
static PyType_Spec fn_spec = {
    "models_control.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fn_slots,
};

Ref new_function_type() { return Ref::steal(PyType_FromSpec(&fn_spec)); }

}  // namespace mc
