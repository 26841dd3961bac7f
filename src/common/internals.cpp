// The proofs of the mirrored internals, run at load on real objects against the public API.
#include "common/internals.h"

#include "common/compat.h"

namespace mc {
namespace internals {

signed char proven[proof_count] = {-1, -1, -1, -1};

namespace {

constexpr const char *proof_names[proof_count] = {"thread_state", "managed_values", "decimal_number",
                                                  "dict_version"};
constexpr bool compiled[proof_count] = {
#ifdef MC_THREAD_AT_HAND
    true,
#else
    false,
#endif
#ifdef MC_MANAGED_VALUES
    true,
#else
    false,
#endif
#ifdef MC_DECIMAL_LAYOUT
    true,
#else
    false,
#endif
#ifdef MC_DICT_VERSION
    true,
#else
    false,
#endif
};

#ifdef MC_THREAD_AT_HAND

// The thread state read here is the one the API uses, its recursion counter moves as the
// public check moves it, its pending exception is where the public calls find it, and
// a call through the mirror gives what the public call gives.
bool prove_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *ts = PyThreadState_GetUnchecked();
#else
    PyThreadState *ts = _PyThreadState_UncheckedGet();
#endif
    if (ts == nullptr || ts != PyThreadState_Get()) return false;
    const int before = ts->c_recursion_remaining;
    if (Py_EnterRecursiveCall(" in models_control's load") != 0) {
        PyErr_Clear();
        return false;
    }
    const int inside = ts->c_recursion_remaining;
    Py_LeaveRecursiveCall();
    if (inside != before - 1 || ts->c_recursion_remaining != before) return false;
    if (enter_recursive_call(ts, "") != 0) {
        PyErr_Clear();
        return false;
    }
    const int mirrored = ts->c_recursion_remaining;
    leave_recursive_call(ts);
    if (mirrored != before - 1 || ts->c_recursion_remaining != before) return false;

    if (ts->current_exception != nullptr) return false;
    PyErr_SetNone(PyExc_LookupError);
    PyObject *seen = ts->current_exception;
    Ref raised = Ref::steal_or_null(PyErr_GetRaisedException());
    if (seen == nullptr || seen != raised.get() || ts->current_exception != nullptr) return false;

    Ref text = Ref::steal_or_null(PyUnicode_FromString("1234"));
    if (!text) return false;
    PyObject *args[] = {text.get()};
    auto *int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    Ref mine = Ref::steal_or_null(vectorcall(ts, int_type, args, 1, nullptr));
    Ref theirs = Ref::steal_or_null(PyObject_Vectorcall(int_type, args, 1, nullptr));
    return mine && theirs && PyLong_CheckExact(mine.get()) && PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ) == 1;
}

#endif

#ifdef MC_MANAGED_VALUES

// name's value as the mirrors read it, into out (null: absent); false where they cannot tell.
bool mirror_read(PyObject *obj, PyObject *name, PyObject *&out) noexcept {
    out = nullptr;
    if (PyObject **v = managed::values_or_split(obj)) {
        managed::Keys *k = managed::split_keys(obj);
        if (k == nullptr) return false;
        const Py_ssize_t ix = managed::find_shared(k, name);
        if (ix >= 0) out = v[ix];
        return true;
    }
    PyObject *d = managed::dict(obj);
    if (d == nullptr) return true;
    if (!PyDict_CheckExact(d)) return false;
    out = PyDict_GetItemWithError(d, name);
    return out != nullptr || !PyErr_Occurred();
}

// An instance of cls gets two attributes; the mirrors must find both as the generic
// lookup does, without a dictionary made on the way where the type keeps values, and
// still once the dictionary is made.
bool probe_class(PyObject *cls) noexcept {
    Ref obj = Ref::steal_or_null(PyObject_CallNoArgs(cls));
    Ref a = Ref::steal_or_null(PyUnicode_InternFromString("probe_a"));
    Ref b = Ref::steal_or_null(PyUnicode_InternFromString("probe_b"));
    if (!obj || !a || !b || PyObject_SetAttr(obj.get(), a.get(), Py_True) != 0 ||
        PyObject_SetAttr(obj.get(), b.get(), Py_False) != 0)
        return false;
    PyTypeObject *t = Py_TYPE(obj.get());
    if (!(t->tp_flags & MC_MANAGED_DICT)) return false;
#if PY_VERSION_HEX >= 0x030D0000
    const bool keeps_values = (t->tp_flags & Py_TPFLAGS_INLINE_VALUES) != 0;
#else
    const bool keeps_values = true;
#endif
    if (keeps_values && (managed::values(obj.get()) == nullptr || managed::dict(obj.get()) != nullptr ||
                         managed::split_keys(obj.get()) == nullptr))
        return false;
    if (!keeps_values && managed::values(obj.get()) != nullptr) return false;
    PyObject *va, *vb, *vc;
    Ref absent = Ref::steal_or_null(PyUnicode_InternFromString("probe_c"));
    if (!absent || !mirror_read(obj.get(), a.get(), va) || !mirror_read(obj.get(), b.get(), vb) ||
        !mirror_read(obj.get(), absent.get(), vc) || va != Py_True || vb != Py_False || vc != nullptr)
        return false;
    if (keeps_values && managed::dict(obj.get()) != nullptr) return false;
    Ref dict = Ref::steal_or_null(PyObject_GenericGetDict(obj.get(), nullptr));
    if (!dict || managed::dict(obj.get()) != dict.get()) return false;
    if (keeps_values && managed::values_or_split(obj.get()) == nullptr) return false;
    return mirror_read(obj.get(), a.get(), va) && mirror_read(obj.get(), b.get(), vb) && va == Py_True &&
           vb == Py_False && PyDict_GetItemWithError(dict.get(), a.get()) == Py_True;
}

// A plain class, and one whose instances have a slot before their values.
bool prove_managed_values() noexcept {
    auto *type_type = reinterpret_cast<PyObject *>(&PyType_Type);
    Ref plain = Ref::steal_or_null(PyObject_CallFunction(type_type, "s(){}", "models_control_probe"));
    Ref slotted = Ref::steal_or_null(
        PyObject_CallFunction(type_type, "s(){s(s)}", "models_control_probe_slots", "__slots__", "x"));
    Ref derived = slotted ? Ref::steal_or_null(PyObject_CallFunction(type_type, "s(O){}", "models_control_probe_derived",
                                                                     slotted.get()))
                          : Ref();
    const bool ok = plain && derived && probe_class(plain.get()) && probe_class(derived.get());
    // The classes are ours alone now: their cycles broken as the collector would, they go
    // at once instead of staying among object's subclasses until a collection.
    for (Ref *cls : {&derived, &slotted, &plain})
        if (*cls && Py_REFCNT(cls->get()) > 0) PyType_Type.tp_clear(cls->get());
    return ok;
}

#endif


#ifdef MC_DICT_VERSION

// A new dictionary has a tag that is not 0, each change gives it a new one, and a lookup
// leaves it as it is.
bool prove_dict_version() noexcept {
    Ref d = Ref::steal_or_null(PyDict_New());
    Ref key = Ref::steal_or_null(PyUnicode_InternFromString("probe"));
    if (!d || !key) return false;
    const std::uint64_t empty = dict_version_tag(d.get());
    if (PyDict_SetItem(d.get(), key.get(), Py_True) < 0) return false;
    const std::uint64_t set = dict_version_tag(d.get());
    if (PyDict_GetItemWithError(d.get(), key.get()) != Py_True) return false;
    const std::uint64_t read = dict_version_tag(d.get());
    if (PyDict_SetItem(d.get(), key.get(), Py_False) < 0) return false;
    const std::uint64_t replaced = dict_version_tag(d.get());
    return empty != 0 && set != empty && read == set && replaced != set && replaced != empty;
}

#endif

}  // namespace

void prove_at_load() noexcept {
    static bool done = false;
    if (done) return;
    done = true;
    SavedError pending;
#ifdef MC_THREAD_AT_HAND
    proven[thread_state] = prove_thread_state() ? 1 : 0;
    PyErr_Clear();
#endif
#ifdef MC_MANAGED_VALUES
    proven[managed_values] = prove_managed_values() ? 1 : 0;
    PyErr_Clear();
#endif
#ifdef MC_DICT_VERSION
    proven[dict_version] = prove_dict_version() ? 1 : 0;
    PyErr_Clear();
#endif
    pending.restore();
}

bool prove_decimal(PyObject *type) noexcept {
#ifdef MC_DECIMAL_LAYOUT
    // Numbers of known digits read through the mirrored layout must show exactly those,
    // and each one converted here the same float, to the bit, as the type's own conversion.
    namespace dl = decimal_layout;
    auto proof = [&]() {
        auto *t = reinterpret_cast<PyTypeObject *>(type);
        if (t->tp_basicsize < static_cast<Py_ssize_t>(sizeof(dl::Object)) || t->tp_itemsize != 0 ||
            t->tp_as_number == nullptr || t->tp_as_number->nb_float == nullptr)
            return false;
        struct Probe {
            const char *text;
            std::uint8_t flags;  // sign and kind
            Py_ssize_t exp, digits, len;
            std::uint64_t low;  // the least significant word
        };
        static const Probe finite[] = {
            {"12.50", 0, -2, 4, 1, 1250},
            {"-0.05", 1, -2, 1, 1, 5},
            {"-0", 1, 0, 1, 1, 0},
            {"0.000", 0, -3, 1, 1, 0},
            {"7E+3", 0, 3, 1, 1, 7},
            {"0.1", 0, -1, 1, 1, 1},
            {"-123456.789", 1, -3, 9, 1, 123456789},
            {"9007199254740992E+22", 0, 22, 16, 1, 9007199254740992},
            {"1E-22", 0, -22, 1, 1, 1},
            {"9007199254740993", 0, 0, 16, 1, 9007199254740993},
            {"12345678901234567890123", 0, 0, 23, 2, 5678901234567890123},
        };
        static const Probe specials[] = {{"-Infinity", 1 | 2}, {"NaN", 4}, {"sNaN", 8}};
        auto make = [&](const char *text) {
            Ref s = Ref::steal_or_null(PyUnicode_FromString(text));
            Ref d = s ? Ref::steal_or_null(PyObject_CallOneArg(type, s.get())) : Ref();
            return d && Py_TYPE(d.get()) == t ? std::move(d) : Ref();
        };
        for (const Probe &p : specials) {
            Ref d = make(p.text);
            if (!d || (dl::number(d.get()).flags & 15) != p.flags) return false;
        }
        for (const Probe &p : finite) {
            Ref d = make(p.text);
            if (!d) return false;
            const dl::Number &n = dl::number(d.get());
            auto *obj = reinterpret_cast<dl::Object *>(d.get());
            if ((n.flags & 15) != p.flags || n.exp != p.exp || n.digits != p.digits || n.len != p.len ||
                n.data != obj->inline_data || n.data[0] != p.low)
                return false;
            double mine;
            if (!dl::as_double(d.get(), mine)) continue;
            Ref theirs = Ref::steal_or_null(t->tp_as_number->nb_float(d.get()));
            if (!theirs || !PyFloat_CheckExact(theirs.get())) return false;
            const double v = PyFloat_AS_DOUBLE(theirs.get());
            if (std::memcmp(&v, &mine, sizeof v) != 0) return false;
        }
        return true;
    };
    const bool ok = proof();
    proven[decimal_number] = ok ? 1 : 0;
    return ok;
#else
    (void)type;
    return false;
#endif
}

Proof compiled_proof(PyObject *name) noexcept {
    for (int p = 0; p < proof_count; p++)
        if (compiled[p] && PyUnicode_CompareWithASCIIString(name, proof_names[p]) == 0) return static_cast<Proof>(p);
    return proof_count;
}

PyObject *results() noexcept {
    Ref out = Ref::steal_or_null(PyDict_New());
    if (!out) return nullptr;
    for (int p = 0; p < proof_count; p++) {
        if (!compiled[p]) continue;
        if (PyDict_SetItemString(out.get(), proof_names[p], proven[p] == 1 ? Py_True : Py_False) < 0)
            return nullptr;
    }
    return out.release();
}

}  // namespace internals

#ifdef MC_MANAGED_VALUES
Py_ssize_t managed::find_shared(Keys *k, PyObject *name) noexcept {
    Entry *e = entries(k);
    for (Py_ssize_t i = 0; i < k->nentries; i++)
        if (e[i].key == name) return i;
    // An equal str that is not the same object (keys are unique, so at most one).
    const Py_hash_t h = PyObject_Hash(name);
    for (Py_ssize_t i = 0; i < k->nentries; i++) {
        PyObject *key = e[i].key;
        if (key != nullptr && PyUnicode_CheckExact(key) && PyObject_Hash(key) == h &&
            PyUnicode_Compare(key, name) == 0)
            return i;
    }
    return -1;
}
#endif

}  // namespace mc
