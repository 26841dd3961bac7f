// The table of the 32 methods: class, name, parameters, locals, keyword rule and body.
#pragma once

#include "common/ref.h"

namespace mc {

struct Call;

// A method body: receives the call's state and the bound arguments in parameter order
// (borrowed) and returns the result, throwing PyErrorSet on failure.
using Body = Ref (*)(const Call &cx, PyObject *const *args);

struct MethodDef {
    const char *cls;
    const char *name;
    int nparams;
    const char *params[4];
    const char *locals;  // further local names, space separated
    bool keywords;
    Body body;
    const char *file;    // where the body lives, for code objects and traceback entries
};

extern const MethodDef methods[];
extern const int method_count;

// The classes in the order they are built.
extern const char *const class_names[];
extern const int class_count;

}  // namespace mc
