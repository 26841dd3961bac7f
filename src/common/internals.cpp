// The proofs of the internals the module uses, run at load on real objects against the
// public API, and the tests' switch that takes them as failed.
#include "common/internals.h"

#include "common/compat.h"
#include "common/state.h"

namespace mc {
namespace internals {

signed char proven[proof_count] = {-1, -1, -1, -1};

namespace {

// The proofs the tests' switch failed: so they stay, whatever a later load would prove.
bool switched_off[proof_count] = {};

constexpr const char *proof_names[proof_count] = {"type_lookup", "managed_values", "decimal_number",
                                                  "dict_version"};
constexpr bool compiled[proof_count] = {
#ifdef MC_TYPE_LOOKUP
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

// Every private symbol or layout this build uses, the proof that guards it (proof_count
// for none: a call whose only fallback is the import system's own refusal) and the
// versions its gate names.
struct Private {
    const char *symbol;
    Proof proof;
    const char *first, *last;
};
constexpr Private private_used[] = {
#ifdef MC_TYPE_LOOKUP
    {"_PyType_Lookup", type_lookup, "3.10", "3.15"},
#endif
#ifdef MC_MANAGED_VALUES
    {"managed dictionary values", managed_values, "3.11", "3.15"},
#endif
#ifdef MC_DECIMAL_LAYOUT
    {"decimal.Decimal's mpd_t", decimal_number, "3.10", "3.15"},
#endif
#ifdef MC_DICT_VERSION
    {"PyDictObject.ma_version_tag", dict_version, "3.10", "3.11"},
#endif
#ifdef MC_IMPORT_CHECK
    {"_PyImport_CheckSubinterpIncompatibleExtensionAllowed", proof_count, "3.12", "3.12"},
#endif
    {nullptr, proof_count, nullptr, nullptr},
};

// Classes made for a proof, dropped at its end. A class is in reference cycles of its
// own (its MRO, its __dict__ descriptor), so its last reference going leaves it to the
// next collection, among object's subclasses until then. Where nothing holds them but
// what held them once they were all made, they are cleared as the collector would clear
// them and go at once; anything else holding one (an instance kept by a pending error,
// say) leaves them all to the collector.
class ProbeClasses {
public:
    ProbeClasses() = default;
    ProbeClasses(const ProbeClasses &) = delete;
    ProbeClasses &operator=(const ProbeClasses &) = delete;
    ~ProbeClasses() {
        for (int i = 0; i < n_; i++)
            if (Py_REFCNT(classes_[i].get()) != made_[i]) return;
        for (int i = n_ - 1; i >= 0; i--) PyType_Type.tp_clear(classes_[i].get());
    }
    // type(name, (base,) or (), {}); null on failure.
    PyObject *make(const char *name, PyObject *base = nullptr) noexcept {
        auto *type_type = reinterpret_cast<PyObject *>(&PyType_Type);
        return adopt(Ref::steal_or_null(base ? PyObject_CallFunction(type_type, "s(O){}", name, base)
                                             : PyObject_CallFunction(type_type, "s(){}", name)));
    }
    // A class made by the caller, dropped with the others; null when cls is.
    PyObject *adopt(Ref cls) noexcept {
        if (!cls || n_ == max) return nullptr;
        classes_[n_++] = std::move(cls);
        // What a class made later holds of the earlier ones (its bases, its MRO) counts.
        for (int i = 0; i < n_; i++) made_[i] = Py_REFCNT(classes_[i].get());
        return classes_[n_ - 1].get();
    }

private:
    static constexpr int max = 3;
    Ref classes_[max];
    Py_ssize_t made_[max] = {};
    int n_ = 0;
};

#ifdef MC_TYPE_LOOKUP

// The interpreter's cached lookup finds what the public walk of the MRO finds, on
// classes of Python code and on built-in types, for a name of the class, an inherited
// one, one of object and an absent one, and again once class attributes have changed;
// before 3.12, where the caches need the tag it assigns, it leaves the class a valid one.
bool prove_type_lookup() noexcept {
    ProbeClasses classes;
    PyObject *base = classes.make("models_control_probe_base");
    PyObject *derived = base ? classes.make("models_control_probe_derived", base) : nullptr;
    Ref a = Ref::steal_or_null(PyUnicode_InternFromString("probe_a"));
    Ref b = Ref::steal_or_null(PyUnicode_InternFromString("probe_b"));
    Ref absent = Ref::steal_or_null(PyUnicode_InternFromString("probe_c"));
    Ref init = Ref::steal_or_null(PyUnicode_InternFromString("__init__"));
    Ref round = Ref::steal_or_null(PyUnicode_InternFromString("__round__"));
    Ref one = Ref::steal_or_null(PyLong_FromLong(1));
    if (!derived || !a || !b || !absent || !init || !round || !one ||
        PyObject_SetAttr(base, a.get(), Py_True) != 0 || PyObject_SetAttr(base, b.get(), Py_False) != 0 ||
        PyObject_SetAttr(derived, b.get(), Py_None) != 0)
        return false;
    auto *base_type = reinterpret_cast<PyTypeObject *>(base);
    auto *derived_type = reinterpret_cast<PyTypeObject *>(derived);
    auto same = [&](PyTypeObject *t, PyObject *name, PyObject *expected) {
        for (int pass = 0; pass < 2; pass++)  // the second from the interpreter's cache
            if (_PyType_Lookup(t, name) != expected || mro_lookup(t, name) != expected) return false;
        return !PyErr_Occurred();
    };
    PyObject *object_init = mro_lookup(&PyBaseObject_Type, init.get());
    PyObject *float_round = mro_lookup(&PyFloat_Type, round.get());
    PyObject *int_round = mro_lookup(&PyLong_Type, round.get());
    if (object_init == nullptr || float_round == nullptr || int_round == nullptr ||
        !same(derived_type, a.get(), Py_True) || !same(derived_type, b.get(), Py_None) ||
        !same(base_type, b.get(), Py_False) || !same(derived_type, absent.get(), nullptr) ||
        !same(derived_type, init.get(), object_init) || !same(&PyFloat_Type, round.get(), float_round) ||
        !same(&PyBool_Type, round.get(), int_round))
        return false;
#if PY_VERSION_HEX < 0x030C0000
    if (!(derived_type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || derived_type->tp_version_tag == 0) return false;
#endif
    if (PyObject_SetAttr(base, a.get(), one.get()) != 0 || PyObject_DelAttr(derived, b.get()) != 0) return false;
    return same(derived_type, a.get(), one.get()) && same(derived_type, b.get(), Py_False);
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
    ProbeClasses classes;
    auto *type_type = reinterpret_cast<PyObject *>(&PyType_Type);
    PyObject *plain = classes.make("models_control_probe");
    PyObject *slotted = plain ? classes.adopt(Ref::steal_or_null(PyObject_CallFunction(
                                    type_type, "s(){s(s)}", "models_control_probe_slots", "__slots__", "x")))
                              : nullptr;
    PyObject *derived = slotted ? classes.make("models_control_probe_derived", slotted) : nullptr;
    return derived && probe_class(plain) && probe_class(derived);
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

PyObject *mro_lookup(PyTypeObject *type, PyObject *name) noexcept {
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n; i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // A new reference from 3.12, where a built-in type's dictionary is its
        // interpreter's; the type or the interpreter keeps it.
        Ref held = Ref::steal_or_null(PyType_GetDict(base));
        PyObject *dict = held.get();
#else
        PyObject *dict = base->tp_dict;
#endif
        if (dict == nullptr) continue;
        if (PyObject *v = PyDict_GetItemWithError(dict, name)) return v;
        if (PyErr_Occurred()) {
            // As the interpreter's lookup does: an error in a key's comparison is no find.
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

void prove_at_load() noexcept {
    static bool done = false;
    if (done) return;
    done = true;
    SavedError pending;
#ifdef MC_TYPE_LOOKUP
    proven[type_lookup] = prove_type_lookup() ? 1 : 0;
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
    const bool ok = !switched_off[decimal_number] && proof();
    proven[decimal_number] = ok ? 1 : 0;
    return ok;
#else
    (void)type;
    return false;
#endif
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

namespace {

PyObject *private_symbols() noexcept {
    Ref out = Ref::steal_or_null(PyDict_New());
    if (!out) return nullptr;
    for (const Private *u = private_used; u->symbol != nullptr; u++) {
        Ref entry = Ref::steal_or_null(u->proof == proof_count
                                           ? Py_BuildValue("(Oss)", Py_None, u->first, u->last)
                                           : Py_BuildValue("(sss)", proof_names[u->proof], u->first, u->last));
        if (!entry || PyDict_SetItemString(out.get(), u->symbol, entry.get()) < 0) return nullptr;
    }
    return out.release();
}

// The compiled proofs that `names` chooses: every one for True, else each one named in
// the iterable (a str itself is refused: it would be taken letter by letter).
bool chosen_proofs(PyObject *names, bool (&chosen)[proof_count]) noexcept {
    if (names == Py_True) {
        for (int p = 0; p < proof_count; p++) chosen[p] = compiled[p];
        return true;
    }
    if (PyUnicode_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "fail takes True or an iterable of proof names, not a str");
        return false;
    }
    Ref it = Ref::steal_or_null(PyObject_GetIter(names));
    if (!it) return false;
    while (Ref name = Ref::steal_or_null(PyIter_Next(it.get()))) {
        if (!PyUnicode_Check(name.get())) {
            PyErr_Format(PyExc_TypeError, "a proof's name must be a str, not %.200s", Py_TYPE(name.get())->tp_name);
            return false;
        }
        int found = proof_count;
        for (int p = 0; p < proof_count; p++)
            if (compiled[p] && PyUnicode_CompareWithASCIIString(name.get(), proof_names[p]) == 0) found = p;
        if (found == proof_count) {
            PyErr_Format(PyExc_ValueError, "no proof %R is compiled for this interpreter", name.get());
            return false;
        }
        chosen[found] = true;
    }
    return !PyErr_Occurred();
}

}  // namespace

PyObject *testing(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"fail", nullptr};
    PyObject *fail_names = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:_internals", const_cast<char **>(keywords), &fail_names))
        return nullptr;
    if (fail_names != nullptr) {
        bool chosen[proof_count] = {};
        if (!chosen_proofs(fail_names, chosen)) return nullptr;
        for (int p = 0; p < proof_count; p++)
            if (chosen[p]) {
                proven[p] = 0;
                switched_off[p] = true;
            }
        forget_unproven_everywhere();
    }
    Ref proofs = Ref::steal_or_null(results());
    Ref symbols = proofs ? Ref::steal_or_null(private_symbols()) : Ref();
    Ref states = symbols ? Ref::steal_or_null(learned_everywhere()) : Ref();
    if (!states) return nullptr;
    return Py_BuildValue("{sOsOsO}", "proofs", proofs.get(), "private", symbols.get(), "states", states.get());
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
