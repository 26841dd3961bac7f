// Out-of-line host helpers: the attribute and global caches, method lookup, error texts.
#include "common/host.h"

namespace mc {

namespace {

// Types whose behaviour cannot change after creation: a descriptor of such a type
// stays a data or a non-data descriptor (or none) for as long as it lives.
bool fixed_type(PyTypeObject *t) noexcept { return PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE); }

// Where the instance dictionary of type's objects is: 0 for none, a positive offset,
// AttrCache::managed for a managed dictionary that can be read here, or -2 where it is
// kept some other way (the generic path reads it then).
Py_ssize_t dict_layout(PyTypeObject *type) noexcept {
    if (type->tp_flags & MC_MANAGED_DICT) {
#ifdef MC_MANAGED_VALUES
        if (internals::holds(internals::managed_values)) return AttrCache::managed;
#endif
        return -2;
    }
    return type->tp_dictoffset >= 0 ? type->tp_dictoffset : -2;
}

// Records what the generic lookup of name on Py_TYPE(obj) finds, where the result can
// be reused without a fresh search, or that it cannot be; runs no Python code.
void fill(AttrCache &c, PyObject *obj, PyObject *name) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    const bool generic = type->tp_getattro == PyObject_GenericGetAttr;
    // A plain module reads its namespace first when the name is nothing of ModuleType.
    const bool module = type == &PyModule_Type;
    PyObject *descr = internals::lookup(type, name);
    const unsigned int tag = version_tag(type);
    if (tag == 0) return;
    AttrCache e;
    e.type = type;
    e.tag = tag;
    e.kind = AttrCache::generic;
    // From here on an early return leaves the negative entry: the same type and tag
    // would give up the same way.
    struct Store {
        AttrCache &c, &e;
        ~Store() { c = e; }
    } store{c, e};
    if (!generic && !module) return;
    const Py_ssize_t dict_offset = dict_layout(type);
    if (descr == nullptr) {
        if (dict_offset == 0 || dict_offset == -2) return;
        e.kind = AttrCache::instance;
        e.dict_offset = dict_offset;
        return;
    }
    if (module) return;
    PyTypeObject *dt = Py_TYPE(descr);
    if (!fixed_type(dt)) {
        // A class of Python code may gain or lose __get__ or __set__: kept under its tag.
#if PY_VERSION_HEX < 0x030C0000
        internals::lookup(dt, name);  // gives dt a version tag, as a lookup does before 3.12
#endif
        e.descr_tag = version_tag(dt);
        if (e.descr_tag == 0) return;
        e.descr_type = dt;
    }
    e.descr = descr;
    if (dt->tp_descr_get != nullptr && dt->tp_descr_set != nullptr) {
        e.kind = AttrCache::data;
        if (dt == &PyMemberDescr_Type) {
            const PyMemberDef *m = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
            if (m->type == MC_MEMBER_OBJECT_EX && !(m->flags & (MC_MEMBER_RESTRICTED | MC_MEMBER_RELATIVE))) {
                e.kind = AttrCache::slot;
                e.offset = m->offset;
            }
        }
        return;
    }
    // The instance dictionary comes first from here on.
    if (dict_offset == -2) {
        e.kind = AttrCache::generic;
        return;
    }
    e.dict_offset = dict_offset;
    if (dt->tp_descr_get == nullptr)
        e.kind = AttrCache::plain;
    else if (PyType_HasFeature(dt, Py_TPFLAGS_METHOD_DESCRIPTOR) && e.descr_type == nullptr)
        e.kind = AttrCache::method;
    else
        e.kind = AttrCache::nondata;
}

// What the instance itself holds under name.
enum class Own { found, absent, unknown };

// The instance dictionary's entry for name, as the generic lookup reads it: into v when
// found; unknown when only the generic lookup can tell (it would make a dictionary).
Own instance_entry(PyObject *obj, const Name &name, const AttrCache &e, Ref &v) {
    PyObject *dict;
    if (e.dict_offset > 0) {
        dict = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + e.dict_offset);
    } else {
#ifdef MC_MANAGED_VALUES
        if (PyObject **values = managed::values_or_split(obj)) {
            managed::Keys *k = managed::split_keys(obj);
            if (k == nullptr) return Own::unknown;
            Py_ssize_t ix = e.values_ix;
            if (!managed::holds(k, ix, name.get())) {
                ix = managed::find_shared(k, name.get());
                if (ix < 0) return Own::absent;
                // Kept in the live entry too, if it is still this one.
                if (name.attr.type == e.type && name.attr.tag == e.tag) {
                    name.attr.values_ix = ix;
                    name.attr.values_keys = k;
                }
            }
            if (values[ix] == nullptr) return Own::absent;
            v = Ref::borrow(values[ix]);
            return Own::found;
        }
        dict = managed::dict(obj);
        if (dict == nullptr && managed::makes_empty_dict(obj)) return Own::unknown;
#else
        return Own::unknown;
#endif
    }
    if (dict == nullptr) return Own::absent;
    // Held while a key's __eq__ may run and replace the object's dictionary.
    Ref held = Ref::borrow(dict);
    PyObject *found = PyDict_GetItemWithError(dict, name.get());
    if (found == nullptr) {
        if (PyErr_Occurred()) raise_pending();
        return Own::absent;
    }
    v = Ref::borrow(found);
    return Own::found;
}

Ref generic(PyObject *obj, PyObject *name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// obj.name by the entry e, a copy of name's entry that holds for Py_TYPE(obj): a copy,
// since the code run here may refill the cache. The descriptor is held while it runs,
// as the generic lookup holds it.
Ref resolve(const Call &cx, PyObject *obj, const Name &name, const AttrCache &e) {
    PyTypeObject *type = Py_TYPE(obj);
    Ref descr = Ref::borrow(e.descr);
    switch (e.kind) {
        case AttrCache::none:
        case AttrCache::generic:
        case AttrCache::slot:  // empty: the generic path raises its AttributeError
            break;
        case AttrCache::data:
            return Ref::steal(
                Py_TYPE(e.descr)->tp_descr_get(e.descr, obj, reinterpret_cast<PyObject *>(type)));
        case AttrCache::instance:
        case AttrCache::method:
        case AttrCache::nondata:
        case AttrCache::plain: {
            if (e.dict_offset != 0) {
                Ref v;
                const Own own = instance_entry(obj, name, e, v);
                if (own == Own::found) return v;
                if (own == Own::unknown) break;
            }
            if (e.kind == AttrCache::instance) break;
            if (e.kind == AttrCache::plain) return descr;
            return Ref::steal(
                Py_TYPE(e.descr)->tp_descr_get(e.descr, obj, reinterpret_cast<PyObject *>(type)));
        }
    }
    return generic(obj, name.get());
}

}  // namespace

Ref getattr_cached(const Call &cx, Handle o, const Name &name) {
    PyObject *obj = o.ptr();
    if (!name.attr.hit(Py_TYPE(obj)) || !name.attr.descr_current()) {
        fill(name.attr, obj, name.get());
        return generic(obj, name.get());
    }
    const AttrCache e = name.attr;
    return resolve(cx, obj, name, e);
}

Method method_cached(const Call &cx, Handle o, const Name &name) {
    PyObject *obj = o.ptr();
    PyTypeObject *type = Py_TYPE(obj);
    if (!name.attr.hit(type) || !name.attr.descr_current()) fill(name.attr, obj, name.get());
    const AttrCache e = name.attr;
    // Not cacheable (the entry was just refused): the generic lookup, without a second search.
    if (!e.hit(type)) return {generic(obj, name.get()), Ref()};
    if (e.kind != AttrCache::method) return {resolve(cx, obj, name, e), Ref()};
    Ref descr = Ref::borrow(e.descr);
    if (e.dict_offset != 0) {
        Ref v;
        const Own own = instance_entry(obj, name, e, v);
        if (own == Own::found) return {std::move(v), Ref()};
        if (own == Own::unknown) return {generic(obj, name.get()), Ref()};
    }
    return {std::move(descr), Ref::borrow(obj)};
}

Ref global_lookup(const Call &cx, const Name &name) {
    PyObject *module_dict = cx->module_dict.get(), *builtins_dict = cx->builtins_dict.get();
    // Taken before the lookups, which may run a key's __eq__ and so change a dictionary.
    const DictStamp stamp = stamp_now(cx->watch, module_dict, builtins_dict);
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

Ref decimal_attr_lookup(const Call &cx) {
    State &s = cx.s;
    PyObject *dict = s.decimal_dict.get();
    // Taken before the lookups, which may run a key's __eq__ and so change a dictionary.
    const DictStamp names = stamp_now(s.watch, s.module_dict.get(), s.builtins_dict.get());
    const std::uint64_t own = dict != nullptr ? watched_stamp(dict) : 0;
    Ref module = global(cx, s.str_decimal);
    // The decimal module of load, a plain module: its namespace answers for a name that
    // ModuleType itself does not have, as its attribute lookup would find.
    if (dict != nullptr && module.get() == s.decimal_module.get() && Py_TYPE(module.get()) == &PyModule_Type) {
        if (PyObject *v = PyDict_GetItemWithError(dict, s.str_Decimal.get())) {
            s.decimal_attr = {v, names, own};
            return Ref::borrow(v);
        }
        if (PyErr_Occurred()) raise_pending();
    }
    return getattr(cx, module, s.str_Decimal);
}

void raise_unbound(const char *local) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", local);
    raise_pending();
}

}  // namespace mc
