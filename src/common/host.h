// Host access: one helper per Python operation, each throwing PyErrorSet on failure.
#pragma once

#include <cstddef>
#include <cstring>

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

// o.name: the member read straight from its slot when the name's cache says so;
// everything else through the cached or the generic lookup.
Ref getattr_cached(const Call &cx, Handle o, const Name &name);

#ifdef MC_MANAGED_VALUES
// The instance's own value for name among its values, when the entry knows where and
// its type still has the keys it learned that under; else null (absent there, or for
// the cached path to decide).
inline PyObject *managed_value(PyObject *obj, const AttrCache &c) noexcept {
    PyObject **values = managed::values_or_split(obj);
    if (values == nullptr || managed::shared_keys(Py_TYPE(obj)) != c.values_keys) return nullptr;
    return values[c.values_ix];
}
#endif

inline Ref getattr(const Call &cx, Handle o, const Name &name) {
    PyObject *obj = o.ptr();
    const AttrCache &c = name.attr;
    if (c.hit(Py_TYPE(obj))) {
        if (c.kind == AttrCache::slot) {
            PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + c.offset);
            if (v != nullptr) return Ref::borrow(v);
        }
#ifdef MC_MANAGED_VALUES
        // Only entries whose instance dictionary comes first ever learn an index.
        else if (c.values_ix >= 0 && c.descr_current()) {
            if (PyObject *v = managed_value(obj, c)) return Ref::borrow(v);
        }
#endif
    }
    return getattr_cached(cx, o, name);
}
// Every attribute name carries its cache; a bare string would silently bypass it.
Ref getattr(const Call &cx, Handle o, const Ref &name) = delete;

// A module-level name, looked up afresh: the module namespace, then the built-ins; the
// last result stands while neither dictionary has changed since.
Ref global_lookup(const Call &cx, const Name &name);
inline Ref global(const Call &cx, const Name &name) {
    const GlobalCache &g = name.global;
    if (g.value != nullptr && stamp_current(g.stamp, cx->module_dict.get(), cx->builtins_dict.get()))
        return Ref::borrow(g.value);
    return global_lookup(cx, name);
}

// o.name read for a call, as the interpreter's method-call form reads it: a method found
// on the type (and not shadowed by the instance) comes unbound with self beside it, so no
// bound method is made; anything else comes as o.name itself.
struct Method {
    Ref callable;
    Ref self;  // empty when callable is the attribute itself
};
Method method_cached(const Call &cx, Handle o, const Name &name);
inline Method method(const Call &cx, Handle o, const Name &name) {
    PyObject *obj = o.ptr();
    const AttrCache &c = name.attr;
    if (c.hit(Py_TYPE(obj))) {
        if (c.kind == AttrCache::slot) {
            PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + c.offset);
            if (v != nullptr) return {Ref::borrow(v), Ref()};
        } else if ((c.kind == AttrCache::method || c.kind == AttrCache::plain) && c.dict_offset > 0 &&
                   c.descr_current() &&
                   *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + c.dict_offset) == nullptr) {
            // Found on the type, and the instance has made no dictionary that could shadow it.
            if (c.kind == AttrCache::plain) return {Ref::borrow(c.descr), Ref()};
            return {Ref::borrow(c.descr), Ref::borrow(obj)};
        }
    }
    return method_cached(cx, o, name);
}

// f(*args), through vectorcall with no argument tuple.
template <class... A>
Ref call(const Call &cx, Handle f, const A &...args) {
    PyObject *stack[sizeof...(A) + 1] = {nullptr, Handle(args).ptr()...};
    return Ref::steal(
        vectorcall(cx.ts, f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call(const Call &cx, const Method &m, const A &...args) {
    if (!m.self) return call(cx, m.callable, args...);
    PyObject *stack[sizeof...(A) + 2] = {nullptr, m.self.get(), Handle(args).ptr()...};
    return Ref::steal(vectorcall(cx.ts, m.callable.get(), stack + 1,
                                          (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// f(*positional, **dict(zip(kwnames, keyword values))); the last len(kwnames) arguments are the values.
template <class... A>
Ref call_kw(const Call &cx, Handle f, const Ref &kwnames, const A &...args) {
    PyObject *stack[sizeof...(A) + 1] = {nullptr, Handle(args).ptr()...};
    const std::size_t npos = sizeof...(A) - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.get()));
    return Ref::steal(
        vectorcall(cx.ts, f.ptr(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}
template <class... A>
Ref call_kw(const Call &cx, const Method &m, const Ref &kwnames, const A &...args) {
    if (!m.self) return call_kw(cx, m.callable, kwnames, args...);
    PyObject *stack[sizeof...(A) + 2] = {nullptr, m.self.get(), Handle(args).ptr()...};
    const std::size_t npos = sizeof...(A) + 1 - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.get()));
    return Ref::steal(
        vectorcall(cx.ts, m.callable.get(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

// Built-in types whose comparison with None or 0 runs no code of the host.
inline bool plain_scalar(const Call &cx, PyObject *o) noexcept {
    PyTypeObject *t = Py_TYPE(o);
    return t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyUnicode_Type ||
           reinterpret_cast<PyObject *>(t) == cx->decimal_type.get();
}

// The sign of an exact int (or bool): PyLong_GetSign from 3.14; before, a compact
// int's value where 3.12 tells it inline, else the overflow that a C long conversion
// reports for a larger one.
inline int long_sign(PyObject *p) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    int sign = 0;
    (void)PyLong_GetSign(p, &sign);
    return sign;
#else
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(p))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(p));
        return (v > 0) - (v < 0);
    }
#endif
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(p, &overflow);
    return overflow != 0 ? overflow : (v > 0) - (v < 0);
#endif
}

// bool(o); decided here for the exact built-in types, whose truth is fixed.
inline bool truth(Handle o) {
    PyObject *p = o.ptr();
    if (p == Py_True) return true;
    if (p == Py_False || p == Py_None) return false;
    PyTypeObject *t = Py_TYPE(p);
    if (t == &PyLong_Type) return long_sign(p) != 0;
    if (t == &PyFloat_Type) return PyFloat_AS_DOUBLE(p) != 0.0;
    if (t == &PyUnicode_Type) return PyUnicode_GET_LENGTH(p) != 0;
    if (t == &PyList_Type) return PyList_GET_SIZE(p) != 0;
    if (t == &PyTuple_Type) return PyTuple_GET_SIZE(p) != 0;
    if (t == &PyDict_Type) return PyDict_GET_SIZE(p) != 0;
    return check(PyObject_IsTrue(p)) != 0;
}

// bool(a <op> b), a rich comparison whose result is then tested for truth; an exact
// int, bool or float against the integer 0 is compared here.
inline bool compare(const Call &cx, Handle a, Handle b, int op) {
    PyObject *x = a.ptr();
    if (b.ptr() == cx->int0.get()) {
        PyTypeObject *t = Py_TYPE(x);
        if (t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type) {
            double v = t == &PyFloat_Type ? PyFloat_AS_DOUBLE(x) : long_sign(x);
            switch (op) {
                case Py_LT: return v < 0;
                case Py_LE: return v <= 0;
                case Py_EQ: return v == 0;
                case Py_NE: return v != 0;
                case Py_GT: return v > 0;
                case Py_GE: return v >= 0;
            }
        }
    }
    // An exact Decimal against an int, float or Decimal: its own comparison is the one the
    // generic path would try first, so only a NotImplemented needs the rest of that path.
    // Against the integer 0 it is given Decimal(0) at once, the exact value it would convert 0 to.
    PyObject *decimal = cx->decimal_type.get();
    if (decimal != nullptr && reinterpret_cast<PyObject *>(Py_TYPE(x)) == decimal) {
        PyObject *other = b.ptr();
        if (other == cx->int0.get() && cx->decimal_zero) other = cx->decimal_zero.get();
        PyTypeObject *bt = Py_TYPE(other);
        if (bt == &PyLong_Type || bt == &PyFloat_Type || reinterpret_cast<PyObject *>(bt) == decimal) {
            Ref r = Ref::steal(Py_TYPE(x)->tp_richcompare(x, other, op));
            if (r.get() != Py_NotImplemented) return truth(r);
        }
    }
    Ref r = Ref::steal(PyObject_RichCompare(x, b.ptr(), op));
    return truth(r);
}
// None equals only itself, and these scalars leave the comparison to identity.
inline bool ne_none(const Call &cx, Handle o) {
    if (o.ptr() == Py_None) return false;
    if (plain_scalar(cx, o.ptr())) return true;
    return compare(cx, o, Py_None, Py_NE);
}
inline bool eq_none(const Call &cx, Handle o) {
    if (o.ptr() == Py_None) return true;
    if (plain_scalar(cx, o.ptr())) return false;
    return compare(cx, o, Py_None, Py_EQ);
}

// o[key]
inline Ref getitem(Handle o, Handle key) { return Ref::steal(PyObject_GetItem(o.ptr(), key.ptr())); }
// o[0]; an empty tuple or list raises through the generic path, with its text.
inline Ref item0(const Call &cx, Handle o) {
    PyObject *p = o.ptr();
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) > 0) return Ref::borrow(PyTuple_GET_ITEM(p, 0));
    if (PyList_CheckExact(p) && PyList_GET_SIZE(p) > 0) return Ref::borrow(PyList_GET_ITEM(p, 0));
    return getitem(o, cx->int0);
}

// a <op> b. Operands of one type that cannot change (Decimal and Decimal, float and
// float) get that type's slot at once, which is all the generic path would call for
// them; only a NotImplemented from it goes on to the generic path, which asks again.
template <std::size_t Slot, PyObject *(*Generic)(PyObject *, PyObject *)>
inline Ref binary(Handle a, Handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    PyTypeObject *t = Py_TYPE(x);
    if (t == Py_TYPE(y) && PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) && t->tp_as_number != nullptr) {
        binaryfunc slot;
        std::memcpy(&slot, reinterpret_cast<const char *>(t->tp_as_number) + Slot, sizeof slot);
        if (slot != nullptr) {
            Ref r = Ref::steal(slot(x, y));
            if (r.get() != Py_NotImplemented) return r;
        }
    }
    return Ref::steal(Generic(x, y));
}
inline Ref add(Handle a, Handle b) { return binary<offsetof(PyNumberMethods, nb_add), PyNumber_Add>(a, b); }
inline Ref sub(Handle a, Handle b) { return binary<offsetof(PyNumberMethods, nb_subtract), PyNumber_Subtract>(a, b); }
inline Ref mul(Handle a, Handle b) { return binary<offsetof(PyNumberMethods, nb_multiply), PyNumber_Multiply>(a, b); }
inline Ref truediv(Handle a, Handle b) {
    return binary<offsetof(PyNumberMethods, nb_true_divide), PyNumber_TrueDivide>(a, b);
}

// The Decimal that an exact Decimal's arithmetic converts the integer n to, for the
// integers made at load as Decimals too; else null.
inline PyObject *decimal_of_int(const State &s, PyObject *n) noexcept {
    if (n == s.int0.get()) return s.decimal_zero.get();
    if (n == s.int1.get()) return s.decimal_one.get();
    if (n == s.int100.get()) return s.decimal_hundred.get();
    return nullptr;
}
// An exact Decimal and one of those integers: the integer given as that Decimal, so the
// Decimal's operation runs without converting it. On the left the int's own slot, which
// the generic path tries first, gives NotImplemented for a Decimal and runs nothing.
struct Operands {
    PyObject *x, *y;
};
inline Operands decimal_operands(const Call &cx, Handle a, Handle b) noexcept {
    PyObject *x = a.ptr(), *y = b.ptr();
    PyObject *decimal = cx->decimal_type.get();
    if (decimal == nullptr || Py_TYPE(x) == Py_TYPE(y)) return {x, y};
    if (reinterpret_cast<PyObject *>(Py_TYPE(x)) == decimal && PyLong_CheckExact(y)) {
        if (PyObject *d = decimal_of_int(cx.s, y)) y = d;
    } else if (PyLong_CheckExact(x) && reinterpret_cast<PyObject *>(Py_TYPE(y)) == decimal) {
        if (PyObject *d = decimal_of_int(cx.s, x)) x = d;
    }
    return {x, y};
}
template <Ref (*Op)(Handle, Handle)>
inline Ref decimal_binary(const Call &cx, Handle a, Handle b) {
    const Operands o = decimal_operands(cx, a, b);
    return Op(o.x, o.y);
}
inline Ref add(const Call &cx, Handle a, Handle b) { return decimal_binary<add>(cx, a, b); }
inline Ref sub(const Call &cx, Handle a, Handle b) { return decimal_binary<sub>(cx, a, b); }
inline Ref mul(const Call &cx, Handle a, Handle b) { return decimal_binary<mul>(cx, a, b); }
inline Ref truediv(const Call &cx, Handle a, Handle b) { return decimal_binary<truediv>(cx, a, b); }
inline Ref mod(Handle a, Handle b) { return Ref::steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline Ref invert(Handle a) { return Ref::steal(PyNumber_Invert(a.ptr())); }

// str(o), float(o), int(o): the built-in types called directly. An exact str is its
// own str, and an exact Decimal's str is its type's slot, which runs no host code.
inline Ref to_str(const Call &cx, Handle o) {
    PyObject *p = o.ptr();
    if (PyUnicode_CheckExact(p)) return Ref::borrow(p);
    PyObject *decimal = cx->decimal_type.get();
    if (decimal != nullptr && reinterpret_cast<PyObject *>(Py_TYPE(p)) == decimal)
        return Ref::steal(Py_TYPE(p)->tp_str(p));
    return Ref::steal(PyObject_Str(p));
}
inline Ref to_float(const Call &cx, Handle o) {
    PyObject *p = o.ptr();
#ifdef MC_DECIMAL_LAYOUT
    // An exact Decimal, as its own conversion makes it: the thread's context looked up,
    // then the nearest float, here without the text between them where that is exact.
    const State &s = cx.s;
    double v;
    if (s.decimal_getcontext_meth != nullptr && reinterpret_cast<PyObject *>(Py_TYPE(p)) == s.decimal_type.get() &&
        decimal_layout::as_double(p, v)) {
        Ref context = Ref::steal(s.decimal_getcontext_meth(s.decimal_getcontext_self, nullptr));
        return Ref::steal(PyFloat_FromDouble(v));
    }
#endif
    return Ref::steal(PyNumber_Float(p));
}
inline Ref to_int(Handle o) {
    if (PyLong_CheckExact(o.ptr())) return Ref::borrow(o.ptr());
    return Ref::steal(PyNumber_Long(o.ptr()));
}

// The built-ins captured at load.
inline Ref round(const Call &cx, Handle x, Handle places) {
    PyTypeObject *t = Py_TYPE(x.ptr());
    const State &s = cx.s;
    PyObject *method = t == &PyFloat_Type                                              ? s.float_round.get()
                       : reinterpret_cast<PyObject *>(t) == s.decimal_type.get() ? s.decimal_round.get()
                                                                                   : nullptr;
    // Decimal's __round__ takes an argument tuple: to two places it gets the one made at
    // load, called as its method descriptor calls it once the receiver's type is checked.
    if (method != nullptr && method == s.decimal_round.get() && places.ptr() == s.int2.get() &&
        s.decimal_round_varargs != nullptr) {
        PyObject *r = s.decimal_round_varargs(x.ptr(), s.places_two.get());
        if (r == nullptr && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "Decimal.__round__ returned NULL without setting an exception");
        return Ref::steal(r);
    }
    // round(x, None) calls __round__ with no argument: left to the built-in. Where
    // __round__ takes its defining class and an argument vector (3.15), it is called so,
    // as its descriptor calls it.
    if (method != nullptr && method == s.decimal_round.get() && places.ptr() != Py_None &&
        s.decimal_round_method != nullptr) {
        PyObject *args[] = {places.ptr()};
        PyObject *r = s.decimal_round_method(x.ptr(), s.decimal_round_class, args, 1, nullptr);
        if (r == nullptr && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "Decimal.__round__ returned NULL without setting an exception");
        return Ref::steal(r);
    }
    if (method != nullptr && places.ptr() != Py_None) {
        PyObject *args[] = {x.ptr(), places.ptr()};
        return Ref::steal(vectorcall(cx.ts, method, args, 2, nullptr));
    }
    return call(cx, s.round, x, places);
}
// sum(iterable). For an exact list whose first item is an exact Decimal the built-in
// adds 0 + item first and then every later item to the running result, with nothing
// of its int or float paths left to apply; that fold is made here, reading the list by
// index as its iterator would. An empty list sums to the integer 0.
inline Ref sum(const Call &cx, Handle iterable) {
    PyObject *l = iterable.ptr();
    const State &s = cx.s;
    if (s.builtin_sum && PyList_CheckExact(l)) {
        if (PyList_GET_SIZE(l) == 0) return s.int0.copy();
        PyObject *decimal = s.decimal_type.get();
        if (decimal != nullptr && reinterpret_cast<PyObject *>(Py_TYPE(PyList_GET_ITEM(l, 0))) == decimal) {
            Ref first = Ref::borrow(PyList_GET_ITEM(l, 0));
            Ref result = add(cx, s.int0, first);
            for (Py_ssize_t i = 1; i < PyList_GET_SIZE(l); i++) {
                Ref item = Ref::borrow(PyList_GET_ITEM(l, i));
                result = add(result, item);
            }
            return result;
        }
    }
    return call(cx, s.sum, iterable);
}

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
    // iter() gave an iterator, so the slot is there; this is what PyIter_Next does.
    PyObject *item = Py_TYPE(it.ptr())->tp_iternext(it.ptr());
    if (item == nullptr && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) raise_pending();
        PyErr_Clear();
    }
    return Ref::steal_or_null(item);
}

// The integer 0, the result of a failed guard or an empty figure.
inline Ref zero(const Call &cx) { return cx->int0.copy(); }

// ctor(value) for a callee just looked up as decimal.Decimal: the C type gives an exact
// Decimal back unchanged, so that call is skipped.
inline Ref decimal_call(const Call &cx, const Ref &ctor, Handle value) {
    PyObject *type = cx->decimal_type.get();
    if (ctor.get() == type && type != nullptr && reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())) == type)
        return Ref::borrow(value.ptr());
    return call(cx, ctor, value);
}

// decimal.Decimal, both names looked up afresh; the last result stands while neither the
// namespaces nor the decimal module's namespace have changed.
Ref decimal_attr_lookup(const Call &cx);
inline Ref decimal_attr(const Call &cx) {
    const State &s = cx.s;
    if (s.decimal_attr.value != nullptr && s.decimal_dict &&
        stamp_current(s.decimal_attr.names, s.module_dict.get(), s.builtins_dict.get()) &&
        s.decimal_attr.own == watched_stamp(s.decimal_dict.get()))
        return Ref::borrow(s.decimal_attr.value);
    return decimal_attr_lookup(cx);
}

// decimal.Decimal(arg()): the callee is looked up before the argument is evaluated.
template <class F>
Ref decimal_of_lazy(const Call &cx, F &&arg) {
    Ref ctor = decimal_attr(cx);
    Ref value = arg();
    return decimal_call(cx, ctor, value);
}
// decimal.Decimal(local), for a value already at hand.
inline Ref decimal_of(const Call &cx, Handle value) {
    Ref ctor = decimal_attr(cx);
    return decimal_call(cx, ctor, value);
}

// UnboundLocalError for a local that a suppressed error left unassigned.
[[noreturn]] void raise_unbound(const char *local);

}  // namespace mc
