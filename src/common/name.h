// An interned name together with what its last lookups found, so that the next lookup
// of the same name on the same, unchanged type or namespace skips the generic search.
#pragma once

#include "common/compat.h"

namespace mc {

// What o.name resolved to on one type. It holds no reference: the type is compared by
// identity together with its version tag (never reused), and descr is borrowed from
// the type's dictionary, which cannot change without the tag changing.
struct AttrCache {
    enum Kind : unsigned char {
        none,
        slot,      // a member at offset in the object (a data descriptor)
        property,  // an exact property: its getter called with o
        data,      // another data descriptor of a built-in type
        method,    // a method descriptor: callable with o prepended
        nondata,   // another non-data descriptor of a built-in type
        plain,     // a class attribute that is no descriptor
        instance,  // nothing on the type: the instance dictionary only
    };
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    Kind kind = none;
    Py_ssize_t offset = 0;       // of the slot
    Py_ssize_t dict_offset = 0;  // of the instance dictionary that comes first, or 0 if none
    PyObject *descr = nullptr;

    bool hit(PyTypeObject *t) const noexcept {
        return type == t && tag == t->tp_version_tag && tag_valid(t);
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
