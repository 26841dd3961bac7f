// Module initialisation: version check, namespace, imports, the four classes.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/compat.h"
#include "common/host.h"
#include "module/function.h"
#include "batch/batch.h"

namespace mc {
namespace {

State *state_of(PyObject *module) noexcept {
    auto *ms = static_cast<ModuleState *>(PyModule_GetState(module));
    return ms != nullptr ? ms->state : nullptr;
}

int module_traverse(PyObject *module, visitproc visit, void *arg) {
    State *s = state_of(module);
    return s != nullptr ? traverse_state(*s, visit, arg) : 0;
}

// The state goes with the module object; until then its method objects, which hold the
// module, may still be called.
void module_free(void *module) {
    auto *ms = static_cast<ModuleState *>(PyModule_GetState(static_cast<PyObject *>(module)));
    if (ms == nullptr || ms->state == nullptr) return;
    SavedError pending;
    State *s = ms->state;
    ms->state = nullptr;
    destroy_state(s);
    pending.restore();
}

// A single-phase module with module state: each interpreter that imports it runs the
// entry point and gets a module of its own, built from that interpreter's imports.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "models_control", nullptr, sizeof(ModuleState), nullptr,
                          nullptr,               module_traverse,  nullptr, module_free};

// Warns when the running interpreter is not the one the module was compiled for.
void check_version() {
    int major = 0, minor = 0;
    const char *running = Py_GetVersion();
    if (std::sscanf(running, "%d.%d", &major, &minor) == 2 && major == PY_MAJOR_VERSION &&
        minor == PY_MINOR_VERSION)
        return;
    char compiled[32];
    std::snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    char shown[4] = {0};
    std::strncpy(shown, running, 3);
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "compiletime version %s of module '%.100s' does not match runtime version %s",
                           compiled, "models_control", shown));
}

Ref names_tuple(const std::vector<std::string> &names) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); i++)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Ref::steal(PyUnicode_InternFromString(names[i].c_str())).release());
    return t;
}

// __code__: named after the method, with its parameters and locals, so inspect sees them.
Ref method_code(const Call &cx, const MethodDef &def) {
    Ref empty = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(def.file, def.name, 1)));
    std::vector<std::string> varnames(def.params, def.params + def.nparams);
    for (const char *p = def.locals; *p;) {
        const char *end = std::strchr(p, ' ');
        if (end == nullptr) end = p + std::strlen(p);
        varnames.emplace_back(p, end);
        p = *end ? end + 1 : end;
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    Ref kwnames = names_tuple({"co_argcount", "co_varnames", "co_nlocals"});
    Ref argcount = Ref::steal(PyLong_FromLong(def.nparams));
    Ref vars = names_tuple(varnames);
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(varnames.size())));
    return call_kw(cx, replace, kwnames, argcount, vars, nlocals);
}

// The code object that names the method's traceback entry.
Ref traceback_code(const MethodDef &def) {
    std::string name = std::string("models_control.") + def.cls + "." + def.name;
    return Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(def.file, name.c_str(), 1)));
}

// import name / from name import fromlist..., with the module namespace as globals.
Ref import(PyObject *globals, const char *name, std::initializer_list<const char *> fromlist) {
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    Ref from = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fromlist.size())));
    Py_ssize_t i = 0;
    for (const char *n : fromlist) PyTuple_SET_ITEM(from.get(), i++, Ref::steal(PyUnicode_InternFromString(n)).release());
    Ref locals = Ref::steal(PyDict_New());
    return Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), globals, locals.get(), from.get(), 0));
}

void import_module(PyObject *globals, const char *name) {
    Ref m = import(globals, name, {});
    check(PyDict_SetItemString(globals, name, m.get()));
}

void import_from(PyObject *globals, const char *package, std::initializer_list<const char *> names) {
    Ref m = import(globals, package, names);
    for (const char *n : names) {
        Ref key = Ref::steal(PyUnicode_InternFromString(n));
        PyObject *value = PyObject_GetAttr(m.get(), key.get());
        if (value == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", key.get());
            }
            raise_pending();
        }
        Ref owned = Ref::steal(value);
        check(PyDict_SetItem(globals, key.get(), owned.get()));
    }
}

void build_class(const Call &cx, PyObject *module, PyObject *globals, const char *cls, const std::vector<Ref> &codes,
                 const std::vector<Ref> &tb_codes) {
    Ref name = Ref::steal(PyUnicode_InternFromString(cls));
    Ref ns = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyUnicode_InternFromString("models_control"));
    check(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
    check(PyDict_SetItemString(ns.get(), "__qualname__", name.get()));
    for (int i = 0; i < method_count; i++) {
        const MethodDef &def = methods[i];
        if (std::strcmp(def.cls, cls) != 0) continue;
        Ref fn = new_function(def, module, cx.s, globals, codes[i].get(), tb_codes[i].get());
        check(PyDict_SetItemString(ns.get(), def.name, fn.get()));
    }
    PyObject *meta = PyDict_GetItemWithError(ns.get(), Ref::steal(PyUnicode_FromString("__metaclass__")).get());
    if (meta == nullptr && PyErr_Occurred()) raise_pending();
    Ref metaclass = Ref::borrow(meta ? meta : reinterpret_cast<PyObject *>(&PyType_Type));
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref type = call(cx, metaclass, name, bases, ns);
    check(PyDict_SetItem(globals, name.get(), type.get()));
}

// Steps 2 to 11; throws with the error set.
void initialise(Ref &module, bool &added_to_sys_modules) {
    check_version();
    internals::prove_at_load();

    module = Ref::steal(PyModule_Create(&module_def));
    PyObject *globals = PyModule_GetDict(module.get());
    // Owned by the module from here on, whatever happens next.
    static_cast<ModuleState *>(PyModule_GetState(module.get()))->state = new State();
    const Call cx{*state_of(module.get()), thread_at_hand()};
    State &s = cx.s;

    PyObject *builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) raise_pending();
    check(PyDict_SetItemString(globals, "__builtins__", builtins));

    fill_state(s, globals, builtins);

    PyObject *sys_modules = PyImport_GetModuleDict();
    PyObject *existing = PyDict_GetItemWithError(sys_modules, Ref::steal(PyUnicode_FromString("models_control")).get());
    if (existing == nullptr) {
        if (PyErr_Occurred()) raise_pending();
        check(PyDict_SetItemString(sys_modules, "models_control", module.get()));
        added_to_sys_modules = true;
    }

    for (const char *name : {"round", "sum"}) {
        Ref key = Ref::steal(PyUnicode_InternFromString(name));
        PyObject *value = PyObject_GetAttr(builtins, key.get());
        if (value == nullptr) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
            raise_pending();
        }
        (name[0] == 'r' ? s.round : s.sum) = Ref::steal(value);
    }

    s.function_type = new_function_type();
    // The batch's types, reached as type(method)._batch: nothing in the namespace.
    make_batch_types(s, module.get());
    auto *function_type = reinterpret_cast<PyTypeObject *>(s.function_type.get());
    check(PyDict_SetItemString(function_type->tp_dict, "_batch", s.batch_type.get()));
    PyType_Modified(function_type);
    std::vector<Ref> codes, tb_codes;
    for (int i = 0; i < method_count; i++) {
        codes.push_back(method_code(cx, methods[i]));
        tb_codes.push_back(traceback_code(methods[i]));
    }

    import_from(globals, "django.db", {"models"});
    import_from(globals, "django.db.models", {"Count", "Sum", "F", "Max", "Func", "Q"});
    import_module(globals, "locale");
    import_from(globals, "django.contrib.humanize.templatetags.humanize", {"intcomma"});
    import_from(globals, "django.db", {"connection"});
    import_from(globals, "django.utils", {"timezone"});
    import_module(globals, "datetime");
    import_from(globals, "datetime", {"timedelta"});
    import_from(globals, "django.conf", {"settings"});
    import_module(globals, "decimal");
    capture_decimal_type(s, PyDict_GetItemString(globals, "decimal"));
    capture_rounding(s, builtins);

    for (int c = 0; c < class_count; c++) build_class(cx, module.get(), globals, class_names[c], codes, tb_codes);

    Ref test = Ref::steal(PyDict_New());
    check(PyDict_SetItemString(globals, "__test__", test.get()));
}

PyObject *entry_point() noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    // 3.12 refuses this module in an interpreter with its own GIL only once the entry point
    // has run there; refused first, nothing is imported into it (3.13 runs the entry point
    // in the main interpreter before it refuses).
    if (internals::refuses_single_phase("models_control")) return nullptr;
#endif
    // This interpreter's module, once the import system has registered it.
    if (PyObject *existing = PyState_FindModule(&module_def)) return Py_NewRef(existing);
    Ref module;
    bool added = false;
    try {
        initialise(module, added);
        return module.release();
    } catch (PyErrorSet &) {
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "models_control: unexpected C++ exception");
    }
    if (module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init models_control");
        Ref code = Ref::steal_or_null(
            reinterpret_cast<PyObject *>(PyCode_NewEmpty("src/module/init.cpp", "init models_control", 1)));
        if (code) add_traceback(code.get(), PyModule_GetDict(module.get()));
        if (added) {
            // A later import must run the initialisation again, not find this half-built module.
            SavedError error;
            PyObject *sys_modules = PyImport_GetModuleDict();
            if (PyDict_GetItemString(sys_modules, "models_control") == module.get())
                PyDict_DelItemString(sys_modules, "models_control");
            PyErr_Clear();
            error.restore();
        }
    }
    // Releasing the half-built module takes its state with it.
    module.reset();
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init models_control");
    return nullptr;
}

}  // namespace
}  // namespace mc

PyMODINIT_FUNC PyInit_models_control(void) { return mc::entry_point(); }
