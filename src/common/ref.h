// Owning reference to a Python object and the "a Python error is set" exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace mc {

// Thrown right after a C API call failed, with the Python error still set.
struct PyErrorSet {};

// Throwing with no error set would lose the failure silently: abort loudly instead.
[[noreturn]] void raise_pending();

// A move-only owner of one strong reference (or of nothing).
class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        // Take the new value before dropping the old: a decref can run arbitrary code.
        PyObject *old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    // Adopts a new reference; a null pointer means the call that produced it failed.
    static Ref steal(PyObject *p) {
        if (p == nullptr) raise_pending();
        return Ref(p);
    }
    // Adopts a new reference that may legitimately be null (nothing owned).
    static Ref steal_or_null(PyObject *p) noexcept { return Ref(p); }
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    Ref copy() const noexcept { return borrow(p_); }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref &other) noexcept { std::swap(p_, other.p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// For C API calls that report failure with -1.
inline int check(int status) {
    if (status < 0) raise_pending();
    return status;
}

}  // namespace mc
