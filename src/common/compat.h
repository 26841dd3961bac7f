// The C API differences between the supported interpreter versions.
#pragma once

#include "common/ref.h"

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject *Py_NewRef(PyObject *o) {
    Py_INCREF(o);
    return o;
}
static inline PyObject *Py_XNewRef(PyObject *o) {
    Py_XINCREF(o);
    return o;
}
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

// The namespace of a type along an MRO; static built-in types keep it elsewhere since 3.12.
inline Ref type_dict(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal_or_null(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}

}  // namespace mc
