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

// ---- the calls the bodies make to the host, and the recursion check around a method

// The call boundary passes a thread state down with every call (Call::ts), for calls
// that could be made with it; none is now: each is the public call. 3.12 and 3.13 read
// the thread state again in each of these; making them with the one at hand saved the
// figures 0 to 3 % in the median (interleaved, on both), not enough for three private
// functions and a mirror of their inline steps.
inline PyThreadState *thread_at_hand() noexcept { return nullptr; }

inline PyObject *vectorcall(PyThreadState *, PyObject *f, PyObject *const *args, std::size_t nargsf,
                            PyObject *kwnames) noexcept {
    return PyObject_Vectorcall(f, args, nargsf, kwnames);
}
inline int enter_recursive_call(PyThreadState *, const char *where) noexcept { return Py_EnterRecursiveCall(where); }
inline void leave_recursive_call(PyThreadState *) noexcept { Py_LeaveRecursiveCall(); }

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

}  // namespace mc
