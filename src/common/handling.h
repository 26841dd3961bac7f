// The exception an except clause is handling, as sys.exc_info() shows it, so that
// errors raised meanwhile are chained to it as Python chains them.
#pragma once

#include "common/compat.h"

namespace mc {

class Handling {
public:
    explicit Handling(const SavedError &error) noexcept {
        PyErr_GetExcInfo(&type_, &value_, &tb_);
        Ref tb = error.traceback();
        Py_XINCREF(error.type());
        Py_XINCREF(error.value());
        PyErr_SetExcInfo(error.type(), error.value(), tb.release());
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;
    ~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }  // steals the saved three

private:
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *tb_ = nullptr;
};

}  // namespace mc

namespace mc {

// Whether an except clause naming cls catches the exception; raises the interpreter's
// TypeError for a cls that is not an exception class (or a tuple of them).
bool except_matches(const SavedError &error, PyObject *cls);

// Inside a catch of PyErrorSet: `except <cls>: pass`. The class is evaluated only now,
// while the exception is being handled; a match clears it, anything else rethrows.
template <class F>
void except_or_rethrow(F &&get_class) {
    SavedError error;
    error.normalize();
    {
        Handling handling(error);
        Ref cls = get_class();
        if (except_matches(error, cls.get())) return;
    }
    error.restore();
    throw PyErrorSet{};
}

}  // namespace mc
