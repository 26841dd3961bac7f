// Every CPython internal the module uses, in one place: each private function, and each
// mirror of a layout or of an inline check that no public function offers, behind a
// gate that names the interpreter versions it was checked on, beside the proof that
// checks it on the running interpreter at load against the public API on real objects.
// A fast path takes one only once its proof has passed; otherwise, and on any version
// the gates do not name, the public call serves.
#pragma once

#include "common/ref.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The versions below this one are those the gates were checked on (3.10 to 3.15): a
// newer interpreter builds the public paths alone until its internals are checked.
#define MC_CHECKED_BELOW 0x03100000

namespace mc {
namespace internals {

// Each mirror's proof; `proven` holds 1 passed, 0 failed, -1 not compiled for this
// interpreter or not yet run. Process-wide, like the layouts they check.
enum Proof : int { type_lookup, managed_values, decimal_number, dict_version, proof_count };
extern signed char proven[proof_count];
inline bool holds(Proof p) noexcept { return proven[p] == 1; }

// Runs the proofs that do not need the module's imports, once per process (a property
// of the interpreter's build, the same in all its interpreters); keeps a pending error.
void prove_at_load() noexcept;
// Proves the number layout on the C Decimal type that the import gave.
bool prove_decimal(PyObject *type) noexcept;
// {name: passed} of the proofs compiled for this interpreter; a new reference or null.
PyObject *results() noexcept;

// The tests' switch, a static method of the method object type (`_internals`): with no
// argument, {"proofs": results(), "private": {symbol: (proof or None, first, last)},
// "states": [what each live module state learned through a mirror]}, the private
// symbols and layouts being those this build uses, with the versions each gate names;
// with fail=True or fail=(names...), takes every compiled proof or the named ones as
// failed from then on, in the whole process, and makes every live module state, of
// whichever interpreter, forget what it learned through their mirrors, then reports.
PyObject *testing(PyObject *, PyObject *args, PyObject *kwargs) noexcept;

}  // namespace internals

// ---- the lookup of a name along a type's MRO, through the type attribute cache
//
// _PyType_Lookup: declared in the non-limited headers of 3.10 to 3.15 and exported, but
// private. The caches key their entries on a type's version tag, which before 3.12 only
// this lookup assigns; from 3.12 the tag is assigned publicly and the lookup saves the
// walk of the MRO on the cache misses of types that alternate under one name.
#if PY_VERSION_HEX < MC_CHECKED_BELOW && !defined(MC_WITHOUT_TYPE_LOOKUP)
#define MC_TYPE_LOOKUP 1
#endif

namespace internals {

// The attribute of that name in the first class of type's MRO that has one, read from
// each class's dictionary as the public API gives it; borrowed, or null (no error set).
PyObject *mro_lookup(PyTypeObject *type, PyObject *name) noexcept;

// The same through the interpreter's cache where its proof passed.
inline PyObject *lookup(PyTypeObject *type, PyObject *name) noexcept {
#ifdef MC_TYPE_LOOKUP
    if (holds(type_lookup)) return _PyType_Lookup(type, name);
#endif
    return mro_lookup(type, name);
}

}  // namespace internals
}  // namespace mc

// ---- 3.12's refusal of a single-phase module in an interpreter with its own GIL
//
// 3.12 refuses such a module there only once its entry point has run in that
// interpreter; this private check (exported, declared in the internal headers) refuses
// it first, so that nothing is imported there. 3.13 runs the entry point in the main
// interpreter before it refuses, and 3.10 and 3.11 have no such interpreters: the import
// system's own refusal serves there.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000 && !defined(MC_WITHOUT_IMPORT_CHECK)
#define MC_IMPORT_CHECK 1
extern "C" PyAPI_FUNC(int) _PyImport_CheckSubinterpIncompatibleExtensionAllowed(const char *name);
#endif

namespace mc {
namespace internals {

// Whether this interpreter refuses the single-phase module `name` (the ImportError set).
inline bool refuses_single_phase(const char *name) noexcept {
#ifdef MC_IMPORT_CHECK
    return _PyImport_CheckSubinterpIncompatibleExtensionAllowed(name) < 0;
#else
    (void)name;
    return false;
#endif
}

}  // namespace internals
}  // namespace mc

namespace mc {

// ---- the attributes of an instance whose type manages its dictionary (3.11 to 3.15)
//
// Such an instance keeps its attributes in a values array laid out by its type's shared
// keys until a dictionary is made for it, and the interpreter reads that array itself.
// No public function reads one attribute from there without making the dictionary, so
// these mirror the layouts of each version's internal headers (which do not compile as
// C++).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < MC_CHECKED_BELOW && !defined(Py_GIL_DISABLED) && \
    !defined(MC_WITHOUT_MANAGED_VALUES)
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
#if SIZE_MAX == UINT64_MAX && FLT_EVAL_METHOD == 0 && PY_VERSION_HEX < MC_CHECKED_BELOW && \
    !defined(MC_WITHOUT_DECIMAL_NUMBER)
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
