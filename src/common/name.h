// An interned name together with what its last lookups found, so that the next lookup
// of the same name on the same, unchanged type or namespace skips the generic search.
#pragma once

#include "common/compat.h"
#include "common/watch.h"

namespace mc {

// What o.name resolved to on one type. It holds no reference: the type is compared by
// identity together with its version tag (never reused), and descr is borrowed from
// the type's dictionary, which cannot change without the tag changing.
struct AttrCache {
    enum Kind : unsigned char {
        none,
        slot,      // a member at offset in the object (a data descriptor)
        data,      // another data descriptor of a built-in type
        method,    // a method descriptor: callable with o prepended
        nondata,   // another non-data descriptor of a built-in type
        plain,     // a class attribute that is no descriptor
        instance,  // nothing on the type: the instance dictionary only
        generic,   // known not to be cacheable: the generic lookup, without a fresh search
    };
    // dict_offset of a type whose instances' dictionary the interpreter manages itself.
    static constexpr Py_ssize_t managed = -1;
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    Kind kind = none;
    Py_ssize_t offset = 0;       // of the slot
    Py_ssize_t dict_offset = 0;  // of the instance dictionary that comes first, 0 if none, or managed
    PyObject *descr = nullptr;
    // The descriptor's type when that type can change (a class of Python code), with the
    // version tag under which it was or was not a data descriptor; else null.
    PyTypeObject *descr_type = nullptr;
    unsigned int descr_tag = 0;
    // Where name was last found among the shared keys of a managed dictionary's type: the
    // index into an instance's values, -1 if not yet; and those keys, whose entries are
    // only ever appended to, so that while the type still has them the index stands.
    Py_ssize_t values_ix = -1;
    const void *values_keys = nullptr;

    bool hit(PyTypeObject *t) const noexcept {
        return type == t && tag == t->tp_version_tag && tag_valid(t);
    }
    // The descriptor's type, when it can change, is still as it was when the entry was made.
    bool descr_current() const noexcept {
        return descr_type == nullptr || (descr_tag == descr_type->tp_version_tag && tag_valid(descr_type));
    }
};

// Where a module-level name was found; valid while both namespaces are unchanged.
struct GlobalCache {
    PyObject *value = nullptr;  // borrowed from the dictionary that holds it
    DictStamp stamp;
};

class Name : public Ref {
public:
    Name &operator=(Ref &&r) noexcept {
        Ref::operator=(std::move(r));
        return *this;
    }
    mutable AttrCache attr;
    mutable AttrCache special;  // the name looked up on the type alone, as special methods are
    mutable GlobalCache global;
};

}  // namespace mc
