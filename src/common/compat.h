// The C API differences between the supported interpreter versions.
#pragma once

#include "common/ref.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
// Exported, declared in the internal headers: whether this interpreter takes single-phase
// modules, with the import system's ImportError if not.
extern "C" PyAPI_FUNC(int) _PyImport_CheckSubinterpIncompatibleExtensionAllowed(const char *name);
#endif

#if PY_VERSION_HEX >= 0x030D0000
// Still exported, but declared only in the internal headers since 3.13.
extern "C" PyAPI_FUNC(PyObject *) _PyUnicode_JoinArray(PyObject *separator, PyObject *const *items, Py_ssize_t seqlen);
#endif


// ---- calls made with the thread state at hand
//
// From 3.12 the interpreter keeps its thread state in a thread-local variable of its
// shared library, which every PyObject_Vectorcall and recursion check from an extension
// reads again through a call. The call boundary takes it once and passes it along (the
// same object for as long as the call runs, on this thread, whichever greenlet it runs
// in), and these do what those functions do with it, as each version's internal headers
// write them. Elsewhere the thread state is not needed and passed as null.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(USE_STACKCHECK) && \
    !defined(Py_GIL_DISABLED)
#define MC_THREAD_AT_HAND 1
// Exported; declared only in the internal headers in 3.13.
extern "C" PyAPI_FUNC(PyObject *) _Py_CheckFunctionResult(PyThreadState *tstate, PyObject *callable,
                                                         PyObject *result, const char *where);
extern "C" PyAPI_FUNC(PyObject *) _PyObject_MakeTpCall(PyThreadState *tstate, PyObject *callable,
                                                      PyObject *const *args, Py_ssize_t nargs, PyObject *keywords);
extern "C" PyAPI_FUNC(int) _Py_CheckRecursiveCall(PyThreadState *tstate, const char *where);
#endif

namespace mc {

// The thread state the calls below are given.
inline PyThreadState *thread_at_hand() noexcept {
#if !defined(MC_THREAD_AT_HAND)
    return nullptr;
#elif PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// PyObject_Vectorcall(f, args, nargsf, kwnames).
inline PyObject *vectorcall(PyThreadState *ts, PyObject *f, PyObject *const *args, std::size_t nargsf,
                            PyObject *kwnames) noexcept {
#ifdef MC_THREAD_AT_HAND
    PyTypeObject *tp = Py_TYPE(f);
    vectorcallfunc fn = nullptr;
    if (PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL))
        std::memcpy(&fn, reinterpret_cast<char *>(f) + tp->tp_vectorcall_offset, sizeof fn);
    // An object of such a type may still leave its pointer null.
    if (fn == nullptr) return _PyObject_MakeTpCall(ts, f, args, PyVectorcall_NARGS(nargsf), kwnames);
    PyObject *result = fn(f, args, nargsf, kwnames);
    // What the result check finds at once: a result and no exception set.
    if (result != nullptr && ts->current_exception == nullptr) return result;
    return _Py_CheckFunctionResult(ts, f, result, nullptr);
#else
    (void)ts;
    return PyObject_Vectorcall(f, args, nargsf, kwnames);
#endif
}

// Py_EnterRecursiveCall(where) and Py_LeaveRecursiveCall() on the thread state at hand.
inline int enter_recursive_call(PyThreadState *ts, const char *where) noexcept {
#ifdef MC_THREAD_AT_HAND
#if PY_VERSION_HEX >= 0x030D0000
    return ts->c_recursion_remaining-- < 0 && _Py_CheckRecursiveCall(ts, where);
#else
    return ts->c_recursion_remaining-- <= 0 && _Py_CheckRecursiveCall(ts, where);
#endif
#else
    (void)ts;
    return Py_EnterRecursiveCall(where);
#endif
}
inline void leave_recursive_call(PyThreadState *ts) noexcept {
#ifdef MC_THREAD_AT_HAND
    ts->c_recursion_remaining++;
#else
    (void)ts;
    Py_LeaveRecursiveCall();
#endif
}

}  // namespace mc

namespace mc {

// An exception taken off the thread state and put back later.
class SavedError {
public:
    SavedError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    SavedError(const SavedError &) = delete;
    SavedError &operator=(const SavedError &) = delete;
    ~SavedError() { drop(); }

    // Puts the exception back as the pending error.
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value_);
#else
        PyErr_Restore(type_, value_, tb_);
        type_ = tb_ = nullptr;
#endif
        value_ = nullptr;
    }
    void drop() noexcept {
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);
        Py_CLEAR(tb_);
#endif
        Py_CLEAR(value_);
    }
    // Normalised type, value and traceback, as an except clause sees them.
    void normalize() noexcept {
#if PY_VERSION_HEX < 0x030C0000
        PyErr_NormalizeException(&type_, &value_, &tb_);
        if (tb_ != nullptr && value_ != nullptr) PyException_SetTraceback(value_, tb_);
#endif
    }
    PyObject *type() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return value_ ? reinterpret_cast<PyObject *>(Py_TYPE(value_)) : nullptr;
#else
        return type_;
#endif
    }
    PyObject *value() const noexcept { return value_; }
    Ref traceback() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return Ref::steal_or_null(value_ ? PyException_GetTraceback(value_) : nullptr);
#else
        return Ref::borrow(tb_);
#endif
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr;
    PyObject *tb_ = nullptr;
#endif
    PyObject *value_ = nullptr;
};

// ---- what the host-access caches need from each interpreter

#if PY_VERSION_HEX < 0x030C0000
#define MC_MEMBER_OBJECT_EX T_OBJECT_EX
#define MC_MEMBER_RESTRICTED READ_RESTRICTED
#define MC_MEMBER_RELATIVE 0
#else
#define MC_MEMBER_OBJECT_EX Py_T_OBJECT_EX
#define MC_MEMBER_RESTRICTED Py_AUDIT_READ
#define MC_MEMBER_RELATIVE Py_RELATIVE_OFFSET
#endif

#if PY_VERSION_HEX < 0x030B0000
#define MC_MANAGED_DICT 0
#else
#define MC_MANAGED_DICT Py_TPFLAGS_MANAGED_DICT
#endif

// Whether type's version tag stands for its current attributes; 3.13 no longer keeps
// the flag and clears the tag itself.
inline bool tag_valid(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

// A valid version tag for type, or 0. Before 3.12 a type gets its tag from the type
// attribute cache, so a lookup has to have been made first.
inline unsigned int version_tag(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (!tag_valid(type)) PyUnstable_Type_AssignVersionTag(type);
#endif
    return tag_valid(type) ? type->tp_version_tag : 0;
}

// ---- the attributes of an instance whose type manages its dictionary (3.11 to 3.13)
//
// Such an instance keeps its attributes in a values array laid out by its type's shared
// keys until a dictionary is made for it, and the interpreter reads that array itself.
// No public function reads one attribute from there without making the dictionary, so
// these mirror the layouts of each version's internal headers (which do not compile as
// C++); mc::managed_layout_checked() proves them on the running interpreter before use.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define MC_MANAGED_VALUES 1

namespace managed {

// The leading fields of a dictionary keys object, identical in 3.11, 3.12 and 3.13.
struct Keys {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[1];
};
struct Entry {  // of a keys object of str keys
    PyObject *key;
    PyObject *value;
};
constexpr std::uint8_t split_kind = 2;  // shared by the instances of a type

inline Keys *shared_keys(PyTypeObject *type) noexcept {
    return reinterpret_cast<Keys *>(reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys);
}
inline Entry *entries(Keys *k) noexcept {
    return reinterpret_cast<Entry *>(k->indices + (std::size_t{1} << k->log2_index_bytes));
}
// The shared keys of obj's type, when they are split keys; else null.
inline Keys *split_keys(PyObject *obj) noexcept {
    Keys *k = shared_keys(Py_TYPE(obj));
    return k != nullptr && k->kind == split_kind ? k : nullptr;
}
// Whether ix is still name's index among the split keys k.
inline bool holds(Keys *k, Py_ssize_t ix, PyObject *name) noexcept {
    return ix >= 0 && ix < k->nentries && entries(k)[ix].key == name;
}

#if PY_VERSION_HEX >= 0x030D0000
// 3.13: the values follow the object header (such types have no other fields), valid
// until a dictionary replaces them; the dictionary, once made, shares them.
struct InlineValues {
    std::uint8_t capacity, size, embedded, valid;
    PyObject *values[1];
};
inline PyObject **values(PyObject *obj) noexcept {
    if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    auto *v = reinterpret_cast<InlineValues *>(reinterpret_cast<char *>(obj) + sizeof(PyObject));
    return v->valid ? v->values : nullptr;
}
#elif PY_VERSION_HEX >= 0x030C0000
// 3.12: one word before the object holds the dictionary or, tagged by its low bit, the values.
inline PyObject **values(PyObject *obj) noexcept {
    char *dv = reinterpret_cast<char **>(obj)[-3];
    if (!(reinterpret_cast<std::uintptr_t>(dv) & 1)) return nullptr;
    return reinterpret_cast<PyObject **>(dv + 1);
}
#else
// 3.11: the values pointer and the dictionary pointer are the words before the object's.
inline PyObject **values(PyObject *obj) noexcept { return reinterpret_cast<PyObject ***>(obj)[-4]; }
#endif
// The dictionary, read only while values(obj) is null; null when none was made.
inline PyObject *dict(PyObject *obj) noexcept { return reinterpret_cast<PyObject **>(obj)[-3]; }

// The values an instance's attributes are read from: its own, or before 3.13 those of
// the dictionary made from them, which keeps them under the type's shared keys until a
// key of another kind or beyond those keys turns it into an ordinary dictionary.
inline PyObject **values_or_split(PyObject *obj) noexcept {
    PyObject **v = values(obj);
#if PY_VERSION_HEX < 0x030D0000
    if (v == nullptr) {
        PyObject *d = dict(obj);
        if (d != nullptr && PyDict_CheckExact(d)) {
            auto *dd = reinterpret_cast<PyDictObject *>(d);
            if (dd->ma_values != nullptr &&
                reinterpret_cast<Keys *>(dd->ma_keys) == shared_keys(Py_TYPE(obj)))
                v = reinterpret_cast<PyObject **>(dd->ma_values);
        }
    }
#endif
    return v;
}
// Whether the generic lookup would make a dictionary for an instance that has neither
// values nor a dictionary (3.13 makes an empty one then).
inline bool makes_empty_dict(PyObject *obj) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES) != 0;
#else
    (void)obj;
    return false;
#endif
}

}  // namespace managed

#endif

// ---- the value of a C Decimal
//
// The C type keeps libmpdec's number behind the object header and the cached hash: a
// coefficient in words of 19 decimal digits (least significant first) times ten to exp.
// Mirrored here for 64-bit builds, where a word is 64 bits, whose doubles are rounded
// as declared; mc::capture_decimal_type proves the layout on the running interpreter
// before anything reads it.
#if SIZE_MAX == UINT64_MAX && FLT_EVAL_METHOD == 0
#define MC_DECIMAL_LAYOUT 1

namespace decimal_layout {

struct Number {
    std::uint8_t flags;
    Py_ssize_t exp;
    Py_ssize_t digits;
    Py_ssize_t len;
    Py_ssize_t alloc;
    std::uint64_t *data;
};
struct Object {
    PyObject_HEAD
    Py_hash_t hash;
    Number number;
    std::uint64_t inline_data[4];  // where data points while the coefficient fits
};
constexpr std::uint8_t negative = 1;
constexpr std::uint8_t special = 2 | 4 | 8;  // infinity, quiet and signalling NaN

inline const Number &number(PyObject *d) noexcept { return reinterpret_cast<Object *>(d)->number; }

// float(d) without its text: a coefficient of at most 2**53 and an exponent within 22
// make one IEEE multiplication or division of exact operands, rounded once to nearest,
// which is the correctly rounded value that parsing the text gives too; false when d is
// anything else.
inline bool as_double(PyObject *d, double &out) noexcept {
    static constexpr double tens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const Number &n = number(d);
    if ((n.flags & special) || n.len != 1 || n.exp < -22 || n.exp > 22) return false;
    const std::uint64_t c = n.data[0];
    if (c > (std::uint64_t{1} << 53)) return false;
    const double x = static_cast<double>(c);
    const double v = n.exp >= 0 ? x * tens[n.exp] : x / tens[-n.exp];
    out = (n.flags & negative) ? -v : v;
    return true;
}

}  // namespace decimal_layout

#endif

// The getter slot of an exact property; the first field of its layout on every version.
struct PropertyLayout {
    PyObject_HEAD
    PyObject *prop_get;
};
inline PyObject *property_getter(PyObject *prop) noexcept {
    return reinterpret_cast<PropertyLayout *>(prop)->prop_get;
}

}  // namespace mc
