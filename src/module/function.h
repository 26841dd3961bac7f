// The method object type shared by all 32 methods.
#pragma once

#include "common/state.h"
#include "module/methods.h"

namespace mc {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodDef *def;
    PyObject *name;         // __name__
    PyObject *qualname;     // __qualname__
    PyObject *module;       // __module__
    PyObject *doc;          // __doc__
    PyObject *dict;         // __dict__, created on first use
    PyObject *globals;      // __globals__
    PyObject *code;         // __code__
    PyObject *annotations;  // __annotations__, created on first use
    PyObject *tb_code;      // names the traceback entry
    PyObject *weakreflist;
    PyObject *owner;        // the module object, which owns state: held so that state lives as long
    State *state;           // what the body is given
};

// A new method object type, one per module object; throws on failure.
Ref new_function_type();

// A new method object for one table row of the module owner, whose state is state and
// whose function type is state.function_type; throws on failure.
Ref new_function(const MethodDef &def, PyObject *owner, State &state, PyObject *globals, PyObject *code,
                 PyObject *tb_code);

// Binds the call's arguments to the parameters, runs the body and returns its result,
// or adds the traceback entry and returns NULL.
PyObject *invoke(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *const *kwkeys,
                 PyObject *const *kwvalues, Py_ssize_t nkw) noexcept;

// Adds a traceback entry for code to the pending exception.
void add_traceback(PyObject *code, PyObject *globals) noexcept;

}  // namespace mc
