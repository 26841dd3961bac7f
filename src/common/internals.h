// Every CPython internal the module reads, in one place: each mirror of a layout or of
// an inline check that no public function offers, beside the proof that checks it on the
// running interpreter at load, against the public API on real objects. A fast path reads
// a mirror only once its proof has passed; otherwise the public call serves.
#pragma once

#include "common/ref.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mc {
namespace internals {

// Each mirror's proof; `proven` holds 1 passed, 0 failed, -1 not compiled for this
// interpreter or not yet run.
enum Proof : int { thread_state, managed_values, decimal_number, dict_version, proof_count };
extern signed char proven[proof_count];
inline bool holds(Proof p) noexcept { return proven[p] == 1; }

// Runs the proofs that do not need the module's imports, once per process (a property
// of the interpreter's build, the same in all its interpreters); keeps a pending error.
void prove_at_load() noexcept;
// Proves the number layout on the C Decimal type that the import gave.
bool prove_decimal(PyObject *type) noexcept;
// {name: passed} of the proofs compiled for this interpreter; a new reference or null.
PyObject *results() noexcept;
// The compiled proof of that name, or proof_count.
Proof compiled_proof(PyObject *name) noexcept;
// Takes the proof as failed from now on, whatever it gave at load.
inline void fail(Proof p) noexcept { proven[p] = 0; }

}  // namespace internals
}  // namespace mc

// ---- calls made with the thread state at hand (3.12, 3.13)
//
// From 3.12 the interpreter keeps its thread state in a thread-local variable of its
// shared library, which every PyObject_Vectorcall and recursion check from an extension
// reads again through a call. The call boundary takes it once and passes it along (the
// same object for as long as the call runs, on this thread, whichever greenlet it runs
// in), and these do what those functions do with it, as each version's internal headers
// write them. 3.14 checks recursion against the machine stack instead, and an extension
// cannot save the lookup there. Where the proof fails, or elsewhere, the thread state
// passed is null and the public calls serve.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(USE_STACKCHECK) && \
    !defined(Py_GIL_DISABLED) && !defined(MC_WITHOUT_THREAD_STATE)
#define MC_THREAD_AT_HAND 1
// Exported; declared only in the internal headers in 3.13.
extern "C" PyAPI_FUNC(PyObject *) _Py_CheckFunctionResult(PyThreadState *tstate, PyObject *callable,
                                                         PyObject *result, const char *where);
extern "C" PyAPI_FUNC(PyObject *) _PyObject_MakeTpCall(PyThreadState *tstate, PyObject *callable,
                                                      PyObject *const *args, Py_ssize_t nargs, PyObject *keywords);
extern "C" PyAPI_FUNC(int) _Py_CheckRecursiveCall(PyThreadState *tstate, const char *where);
#endif

namespace mc {

// The thread state the calls below are given, or null for the public calls.
inline PyThreadState *thread_at_hand() noexcept {
#if !defined(MC_THREAD_AT_HAND)
    return nullptr;
#else
    if (!internals::holds(internals::thread_state)) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
#endif
}

// PyObject_Vectorcall(f, args, nargsf, kwnames).
inline PyObject *vectorcall(PyThreadState *ts, PyObject *f, PyObject *const *args, std::size_t nargsf,
                            PyObject *kwnames) noexcept {
#ifdef MC_THREAD_AT_HAND
    if (ts != nullptr) {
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
    }
#endif
    (void)ts;
    return PyObject_Vectorcall(f, args, nargsf, kwnames);
}

// Py_EnterRecursiveCall(where) and Py_LeaveRecursiveCall() on the thread state at hand.
inline int enter_recursive_call(PyThreadState *ts, const char *where) noexcept {
#ifdef MC_THREAD_AT_HAND
    if (ts != nullptr) {
#if PY_VERSION_HEX >= 0x030D0000
        return ts->c_recursion_remaining-- < 0 && _Py_CheckRecursiveCall(ts, where);
#else
        return ts->c_recursion_remaining-- <= 0 && _Py_CheckRecursiveCall(ts, where);
#endif
    }
#endif
    (void)ts;
    return Py_EnterRecursiveCall(where);
}
inline void leave_recursive_call(PyThreadState *ts) noexcept {
#ifdef MC_THREAD_AT_HAND
    if (ts != nullptr) {
        ts->c_recursion_remaining++;
        return;
    }
#endif
    (void)ts;
    Py_LeaveRecursiveCall();
}

}  // namespace mc

namespace mc {

// ---- the attributes of an instance whose type manages its dictionary (3.11 to 3.15)
//
// Such an instance keeps its attributes in a values array laid out by its type's shared
// keys until a dictionary is made for it, and the interpreter reads that array itself.
// No public function reads one attribute from there without making the dictionary, so
// these mirror the layouts of each version's internal headers (which do not compile as
// C++).
#if PY_VERSION_HEX >= 0x030B0000 && !defined(Py_GIL_DISABLED) && !defined(MC_WITHOUT_MANAGED_VALUES)
#define MC_MANAGED_VALUES 1

namespace managed {

// The leading fields of a dictionary keys object, identical in 3.11 to 3.15.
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
// Name's index among the shared keys k, as the interpreter's own lookup finds it, or -1.
Py_ssize_t find_shared(Keys *k, PyObject *name) noexcept;
// Whether ix is still name's index among the split keys k.
inline bool holds(Keys *k, Py_ssize_t ix, PyObject *name) noexcept {
    return ix >= 0 && ix < k->nentries && entries(k)[ix].key == name;
}

#if PY_VERSION_HEX >= 0x030D0000
// From 3.13: the values follow the object's own fields (in 3.13 there are none), valid
// until a dictionary replaces them; the dictionary, once made, shares them.
struct InlineValues {
    std::uint8_t capacity, size, embedded, valid;
    PyObject *values[1];
};
inline PyObject **values(PyObject *obj) noexcept {
    PyTypeObject *t = Py_TYPE(obj);
    if (!(t->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    auto *v = reinterpret_cast<InlineValues *>(reinterpret_cast<char *>(obj) + t->tp_basicsize);
    return v->valid ? v->values : nullptr;
}
// The dictionary, read only while values(obj) is null; null when none was made.
inline PyObject *dict(PyObject *obj) noexcept { return reinterpret_cast<PyObject **>(obj)[-3]; }
#elif PY_VERSION_HEX >= 0x030C0000
// 3.12: one word before the object holds the dictionary or, tagged by its low bit, the values.
inline PyObject **values(PyObject *obj) noexcept {
    char *dv = reinterpret_cast<char **>(obj)[-3];
    if (!(reinterpret_cast<std::uintptr_t>(dv) & 1)) return nullptr;
    return reinterpret_cast<PyObject **>(dv + 1);
}
inline PyObject *dict(PyObject *obj) noexcept {
    PyObject *d = reinterpret_cast<PyObject **>(obj)[-3];
    return reinterpret_cast<std::uintptr_t>(d) & 1 ? nullptr : d;
}
#else
// 3.11: the values pointer and the dictionary pointer are the words before the object's.
inline PyObject **values(PyObject *obj) noexcept { return reinterpret_cast<PyObject ***>(obj)[-4]; }
inline PyObject *dict(PyObject *obj) noexcept { return reinterpret_cast<PyObject **>(obj)[-3]; }
#endif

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
// values nor a dictionary (from 3.13 it makes an empty one then).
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
// as declared.
#if SIZE_MAX == UINT64_MAX && FLT_EVAL_METHOD == 0 && !defined(MC_WITHOUT_DECIMAL_NUMBER)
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

// ---- a dictionary's version tag (3.11), changed by every change of the dictionary:
// private since it came (PEP 509) and deprecated in 3.12, where a dictionary watcher serves.
#if PY_VERSION_HEX < 0x030C0000 && !defined(MC_WITHOUT_DICT_VERSION)
#define MC_DICT_VERSION 1
inline std::uint64_t dict_version_tag(PyObject *d) noexcept {
    return reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
}
#endif

}  // namespace mc
