// Out-of-line host helpers: the attribute and global caches, method lookup, error texts.
#include "common/host.h"

namespace mc {

namespace {

// Types whose behaviour cannot change after creation: a descriptor of such a type
// stays a data or a non-data descriptor (or none) for as long as it lives.
bool fixed_type(PyTypeObject *t) noexcept { return PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE); }

// Where the instance dictionary of type's objects is: 0 for none, a positive offset,
// or -1 where it is kept some other way (the generic path reads it then).
Py_ssize_t dict_layout(PyTypeObject *type) noexcept {
    if (type->tp_flags & MC_MANAGED_DICT) return -1;
    return type->tp_dictoffset >= 0 ? type->tp_dictoffset : -1;
}

// Records what the generic lookup of name on Py_TYPE(obj) finds, where the result can
// be reused without a fresh search; runs no Python code.
void fill(AttrCache &c, PyObject *obj, PyObject *name) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    const bool generic = type->tp_getattro == PyObject_GenericGetAttr;
    // A plain module reads its namespace first when the name is nothing of ModuleType.
    const bool module = type == &PyModule_Type;
    if (!generic && !module) return;
    PyObject *descr = _PyType_Lookup(type, name);
    const unsigned int tag = version_tag(type);
    if (tag == 0) return;
    AttrCache e;
    e.type = type;
    e.tag = tag;
    const Py_ssize_t dict_offset = dict_layout(type);
    if (descr == nullptr) {
        if (dict_offset <= 0) return;
        e.kind = AttrCache::instance;
        e.dict_offset = dict_offset;
        c = e;
        return;
    }
    if (module) return;
    PyTypeObject *dt = Py_TYPE(descr);
    if (!fixed_type(dt)) return;
    e.descr = descr;
    if (dt->tp_descr_get != nullptr && dt->tp_descr_set != nullptr) {
        e.kind = AttrCache::data;
        if (dt == &PyMemberDescr_Type) {
            const PyMemberDef *m = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
            if (m->type == MC_MEMBER_OBJECT_EX && !(m->flags & (MC_MEMBER_RESTRICTED | MC_MEMBER_RELATIVE))) {
                e.kind = AttrCache::slot;
                e.offset = m->offset;
            }
        } else if (dt == &PyProperty_Type) {
            e.kind = AttrCache::property;
        }
        c = e;
        return;
    }
    // The instance dictionary comes first from here on.
    if (dict_offset < 0) return;
    e.dict_offset = dict_offset;
    if (dt->tp_descr_get == nullptr)
        e.kind = AttrCache::plain;
    else if (PyType_HasFeature(dt, Py_TPFLAGS_METHOD_DESCRIPTOR))
        e.kind = AttrCache::method;
    else
        e.kind = AttrCache::nondata;
    c = e;
}

// The instance dictionary's entry for name, or an empty Ref.
Ref instance_entry(PyObject *obj, Py_ssize_t dict_offset, PyObject *name) {
    PyObject *dict = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + dict_offset);
    if (dict == nullptr) return Ref();
    PyObject *v = PyDict_GetItemWithError(dict, name);
    if (v == nullptr && PyErr_Occurred()) raise_pending();
    return Ref::borrow(v);
}

Ref generic(PyObject *obj, PyObject *name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

}  // namespace

Ref getattr_cached(Handle o, const Name &name) {
    PyObject *obj = o.ptr();
    PyTypeObject *type = Py_TYPE(obj);
    if (!name.attr.hit(type)) {
        fill(name.attr, obj, name.get());
        return generic(obj, name.get());
    }
    // A copy, since the code run below may refill the cache; the descriptor is held
    // while it runs, as the generic lookup holds it.
    const AttrCache e = name.attr;
    Ref descr = Ref::borrow(e.descr);
    switch (e.kind) {
        case AttrCache::none:
        case AttrCache::slot:  // empty: the generic path raises its AttributeError
            break;
        case AttrCache::property:
            if (PyObject *get = property_getter(e.descr)) {
                Ref getter = Ref::borrow(get);
                return call(getter, obj);
            }
            break;
        case AttrCache::data:
            return Ref::steal(
                Py_TYPE(e.descr)->tp_descr_get(e.descr, obj, reinterpret_cast<PyObject *>(type)));
        case AttrCache::instance:
        case AttrCache::method:
        case AttrCache::nondata:
        case AttrCache::plain: {
            if (e.dict_offset > 0) {
                if (Ref v = instance_entry(obj, e.dict_offset, name.get())) return v;
            }
            if (e.kind == AttrCache::instance) break;
            if (e.kind == AttrCache::plain) return descr;
            return Ref::steal(
                Py_TYPE(e.descr)->tp_descr_get(e.descr, obj, reinterpret_cast<PyObject *>(type)));
        }
    }
    return generic(obj, name.get());
}

Method method_cached(Handle o, const Name &name) {
    PyObject *obj = o.ptr();
    PyTypeObject *type = Py_TYPE(obj);
    if (!name.attr.hit(type)) fill(name.attr, obj, name.get());
    const AttrCache &c = name.attr;
    if (c.kind != AttrCache::method || !c.hit(type)) return {getattr(o, name), Ref()};
    Ref descr = Ref::borrow(c.descr);
    if (c.dict_offset > 0) {
        if (Ref v = instance_entry(obj, c.dict_offset, name.get())) return {std::move(v), Ref()};
    }
    return {std::move(descr), Ref::borrow(obj)};
}

Ref global_lookup(const Name &name) {
    PyObject *module_dict = S().module_dict.get(), *builtins_dict = S().builtins_dict.get();
    // Taken before the lookups, which may run a key's __eq__ and so change a dictionary.
    const DictStamp stamp = stamp_now(module_dict, builtins_dict);
    PyObject *v = PyDict_GetItemWithError(module_dict, name.get());
    if (v == nullptr) {
        if (PyErr_Occurred()) raise_pending();
        v = PyDict_GetItemWithError(builtins_dict, name.get());
        if (v == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            raise_pending();
        }
    }
    name.global.value = v;
    name.global.stamp = stamp;
    return Ref::borrow(v);
}

Ref decimal_attr_lookup() {
    State &s = S();
    PyObject *dict = s.decimal_dict;
    // Taken before the lookups, which may run a key's __eq__ and so change a dictionary.
    const DictStamp names = stamp_now(s.module_dict.get(), s.builtins_dict.get());
    const std::uint64_t own = dict != nullptr ? watched_stamp(dict) : 0;
    Ref module = global(s.str_decimal);
    // The decimal module of load, a plain module: its namespace answers for a name that
    // ModuleType itself does not have, as its attribute lookup would find.
    if (dict != nullptr && module.get() == s.decimal_module.get() && Py_TYPE(module.get()) == &PyModule_Type) {
        if (PyObject *v = PyDict_GetItemWithError(dict, s.str_Decimal.get())) {
            s.decimal_attr = {v, names, own};
            return Ref::borrow(v);
        }
        if (PyErr_Occurred()) raise_pending();
    }
    return getattr(module, s.str_Decimal);
}

void raise_unbound(const char *local) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", local);
    raise_pending();
}

// ---- namespace watching

#if PY_VERSION_HEX >= 0x030C0000

std::atomic<std::uint64_t> namespace_changes{1};

bool state_watching() noexcept { return S().watching; }

namespace {

// Runs before each change of a watched dictionary, so no stale entry outlives it. The
// watched dictionaries outlive the watch (the state holds them), so a deallocation is
// one more change.
int on_namespace_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
    namespace_changes.fetch_add(2, std::memory_order_relaxed);
    return 0;
}

}  // namespace

void watch_namespaces(State &s, PyObject *module_dict, PyObject *builtins_dict) noexcept {
    unwatch_namespaces(s);
    // Without a free watcher slot the names are simply looked up every time.
    int id = PyDict_AddWatcher(on_namespace_change);
    if (id < 0) {
        PyErr_Clear();
        return;
    }
    if (PyDict_Watch(id, module_dict) < 0 || PyDict_Watch(id, builtins_dict) < 0) {
        PyErr_Clear();
        PyDict_Unwatch(id, module_dict);
        PyErr_Clear();
        PyDict_ClearWatcher(id);
        PyErr_Clear();
        return;
    }
    s.watcher_id = id;
    s.watched[0] = module_dict;
    s.watched[1] = builtins_dict;
    s.watching = true;
    namespace_changes.fetch_add(2, std::memory_order_relaxed);
}

void unwatch_namespaces(State &s) noexcept {
    s.watching = false;
    namespace_changes.fetch_add(2, std::memory_order_relaxed);
    if (s.watcher_id < 0) return;
    // Runs while a failed initialisation's error is pending: keep it.
    SavedError pending;
    for (PyObject *d : s.watched)
        if (d != nullptr) PyDict_Unwatch(s.watcher_id, d);
    PyDict_ClearWatcher(s.watcher_id);
    PyErr_Clear();
    pending.restore();
    s.watcher_id = -1;
    s.watched[0] = s.watched[1] = s.watched[2] = nullptr;
}

bool watch_dict(State &s, PyObject *dict) noexcept {
    if (s.watcher_id < 0 || s.watched[2] != nullptr) return false;
    if (PyDict_Watch(s.watcher_id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    s.watched[2] = dict;
    return true;
}

#else

void watch_namespaces(State &, PyObject *, PyObject *) noexcept {}
void unwatch_namespaces(State &) noexcept {}
bool watch_dict(State &, PyObject *) noexcept { return true; }

#endif

}  // namespace mc
