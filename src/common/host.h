// Host access: one helper per Python operation, each throwing PyErrorSet on failure.
#pragma once

#include <cstddef>

#include "common/state.h"

namespace mc {

// A non-owning view of an object; lets helpers take a Ref or a raw pointer alike.
class Handle {
public:
    Handle(PyObject *p) noexcept : p_(p) {}
    Handle(const Ref &r) noexcept : p_(r.get()) {}
    PyObject *ptr() const noexcept { return p_; }

private:
    PyObject *p_;
};

// o.name
inline Ref getattr(Handle o, const Ref &name) { return Ref::steal(PyObject_GetAttr(o.ptr(), name.get())); }

// A module-level name, looked up afresh: the module namespace, then the built-ins.
Ref global(const Ref &name);

// f(*args), through vectorcall with no argument tuple.
template <class... A>
Ref call(Handle f, const A &...args) {
    PyObject *stack[sizeof...(A) + 1] = {nullptr, Handle(args).ptr()...};
    return Ref::steal(
        PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// f(*positional, **dict(zip(kwnames, keyword values))); the last len(kwnames) arguments are the values.
template <class... A>
Ref call_kw(Handle f, const Ref &kwnames, const A &...args) {
    PyObject *stack[sizeof...(A) + 1] = {nullptr, Handle(args).ptr()...};
    const std::size_t npos = sizeof...(A) - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.get()));
    return Ref::steal(
        PyObject_Vectorcall(f.ptr(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

// bool(o)
inline bool truth(Handle o) { return check(PyObject_IsTrue(o.ptr())) != 0; }

// bool(a <op> b), a rich comparison whose result is then tested for truth.
inline bool compare(Handle a, Handle b, int op) {
    Ref r = Ref::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    return truth(r);
}
inline bool ne_none(Handle o) { return compare(o, Py_None, Py_NE); }
inline bool eq_none(Handle o) { return compare(o, Py_None, Py_EQ); }

// o[key]
inline Ref getitem(Handle o, Handle key) { return Ref::steal(PyObject_GetItem(o.ptr(), key.ptr())); }
inline Ref item0(Handle o) { return getitem(o, S().int0); }

inline Ref add(Handle a, Handle b) { return Ref::steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline Ref sub(Handle a, Handle b) { return Ref::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline Ref mul(Handle a, Handle b) { return Ref::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline Ref truediv(Handle a, Handle b) { return Ref::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline Ref mod(Handle a, Handle b) { return Ref::steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline Ref invert(Handle a) { return Ref::steal(PyNumber_Invert(a.ptr())); }

// str(o), float(o), int(o): the built-in types called directly.
inline Ref to_str(Handle o) { return Ref::steal(PyObject_Str(o.ptr())); }
inline Ref to_float(Handle o) { return Ref::steal(PyNumber_Float(o.ptr())); }
inline Ref to_int(Handle o) {
    if (PyLong_CheckExact(o.ptr())) return Ref::borrow(o.ptr());
    return Ref::steal(PyNumber_Long(o.ptr()));
}

// The built-ins captured at load.
inline Ref round(Handle x, Handle places) { return call(S().round, x, places); }
inline Ref sum(Handle iterable) { return call(S().sum, iterable); }

// [x]
inline Ref list_of(Handle x) {
    Ref l = Ref::steal(PyList_New(1));
    Py_INCREF(x.ptr());
    PyList_SET_ITEM(l.get(), 0, x.ptr());
    return l;
}
inline Ref new_list() { return Ref::steal(PyList_New(0)); }
inline void append(Handle list, Handle item) { check(PyList_Append(list.ptr(), item.ptr())); }

// iter(o) and next(it); next gives an empty Ref when the iterator is exhausted.
inline Ref iter(Handle o) { return Ref::steal(PyObject_GetIter(o.ptr())); }
inline Ref next(Handle it) {
    PyObject *item = PyIter_Next(it.ptr());
    if (item == nullptr && PyErr_Occurred()) raise_pending();
    return Ref::steal_or_null(item);
}

// The integer 0, the result of a failed guard or an empty figure.
inline Ref zero() { return S().int0.copy(); }

// decimal.Decimal(arg()): the callee is looked up before the argument is evaluated.
template <class F>
Ref decimal_of_lazy(F &&arg) {
    Ref ctor = getattr(global(S().str_decimal), S().str_Decimal);
    Ref value = arg();
    return call(ctor, value);
}
// decimal.Decimal(local), for a value already at hand.
inline Ref decimal_of(Handle value) {
    Ref ctor = getattr(global(S().str_decimal), S().str_Decimal);
    return call(ctor, value);
}

// UnboundLocalError for a local that a suppressed error left unassigned.
[[noreturn]] void raise_unbound(const char *local);

}  // namespace mc
