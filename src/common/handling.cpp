// Exception matching as an except clause does it.
#include "common/handling.h"

namespace mc {

namespace {
// Checks an except clause's class operand before matching, so a bad one raises TypeError instead
// of passing as no match.
bool is_exception_class(PyObject *c) { return PyType_Check(c) && PyExceptionClass_Check(c); }
}  // namespace

bool except_matches(const SavedError &error, PyObject *cls) {
    bool valid = is_exception_class(cls);
    if (PyTuple_Check(cls)) {
        valid = true;
        // One bad entry, even a nested tuple, rejects the whole tuple; an empty tuple is valid but
        // matches nothing.
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(cls); i < n; i++)
            valid = valid && is_exception_class(PyTuple_GET_ITEM(cls, i));
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        raise_pending();
    }
    return PyErr_GivenExceptionMatches(error.type(), cls) != 0;
}

}  // namespace mc
