// Argument binding and the call boundary: the one place where C++ errors become
// Python errors and the method's traceback entry is added.
#include <new>

#include "common/compat.h"
#include "module/function.h"
#include "batch/batch.h"

#include <frameobject.h>

namespace mc {

namespace {

[[noreturn]] void fail() { raise_pending(); }

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[noreturn]] void wrong_count(Function *f, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200U() takes %.8s %zd positional argument%.1s (%zd given)", f->name,
                 "exactly", static_cast<Py_ssize_t>(f->def->nparams), "s", given);
    fail();
}

bool same_name(PyObject *key, const char *name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Fills bound[0..N) from the positional and keyword arguments, or raises the
// TypeError the call deserves.
void bind(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *const *keys, PyObject *const *values,
          Py_ssize_t nkw, PyObject **bound) {
    const MethodDef &def = *f->def;
    if (!def.keywords) {
        if (nkw > 0) {
            PyErr_Format(PyExc_TypeError, "%.200U() takes no keyword arguments", f->name);
            fail();
        }
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%.200U() takes exactly one argument (%zd given)", f->name, nargs);
            fail();
        }
        bound[0] = args[0];
        return;
    }

    const Py_ssize_t n = def.nparams;
    if (nkw == 0) {
        if (nargs != n) wrong_count(f, nargs);
        for (Py_ssize_t i = 0; i < n; i++) bound[i] = args[i];
        return;
    }
    if (nargs > n) wrong_count(f, nargs);
    for (Py_ssize_t i = 0; i < nargs; i++) bound[i] = args[i];

    // Each remaining parameter by name, left to right; the first missing one ends it.
    Py_ssize_t used[4] = {-1, -1, -1, -1};
    Py_ssize_t matched = 0;
    for (Py_ssize_t i = nargs; i < n; i++) {
        Py_ssize_t k = 0;
        while (k < nkw && !same_name(keys[k], def.params[i])) k++;
        if (k == nkw) wrong_count(f, i);
        bound[i] = values[k];
        used[i] = k;
        matched++;
    }
    if (matched == nkw) return;

    // Keywords left over: say what is wrong with the first of them.
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = keys[k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200U() keywords must be strings", f->name);
            fail();
        }
        Py_ssize_t i = 0;
        while (i < n && !same_name(key, def.params[i])) i++;
        if (i < n && used[i] == k) continue;
        if (i < n) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", f->name, key);
            fail();
        }
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->name, key);
        fail();
    }
}

}  // namespace

PyObject *invoke(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *const *keys,
                 PyObject *const *values, Py_ssize_t nkw) noexcept {
    Call cx{*f->state, thread_at_hand()};
    PyObject *result = nullptr;
    if (enter_recursive_call(cx.ts, " while calling a Python object") == 0) {
        try {
            // The usual call passes every parameter by position, already in order.
            PyObject *const *params = args;
            PyObject *bound[4];
            if (nkw != 0 || nargs != f->def->nparams) {
                bind(f, args, nargs, keys, values, nkw, bound);
                params = bound;
            }
            cx.batch = batch_of_request(cx.s, params[0]);
            result = f->def->body(cx, params).release();
        } catch (PyErrorSet &) {
        } catch (std::bad_alloc &) {
            PyErr_NoMemory();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "models_control: unexpected C++ exception");
        }
        leave_recursive_call(cx.ts);
    }
    if (result == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "models_control: error return without exception set");
        add_traceback(f->tb_code, f->globals);
    }
    return result;
}

void add_traceback(PyObject *code, PyObject *globals) noexcept {
    SavedError error;
    PyFrameObject *frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
    Ref owner = Ref::steal_or_null(reinterpret_cast<PyObject *>(frame));
    error.restore();
    if (frame != nullptr) PyTraceBack_Here(frame);
}

}  // namespace mc
