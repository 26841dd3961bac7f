// Creation of the shared names and constants.
#include "common/state.h"

#include "common/compat.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace mc {

namespace {

// The live states of every interpreter of the process, for the tests' switch. Every
// interpreter that holds this single-phase module shares the main GIL (3.12 and later
// refuse it in one with its own), but a state is added and removed as rarely as a
// module is made, so a lock costs nothing here and does not rely on that.
std::mutex registry_lock;
std::vector<State *> &registry() {
    static auto *states = new std::vector<State *>();  // never destroyed: a state may go later
    return *states;
}

// A null result leaves as PyErrorSet through Ref::steal, so callers never see an empty Ref from
// here.
Ref intern(const char *text) { return Ref::steal(PyUnicode_InternFromString(text)); }

Ref text(const char *s) { return Ref::steal(PyUnicode_FromString(s)); }

// PyTuple_SET_ITEM takes over the reference it is given, hence release(). If intern throws midway,
// t frees the half-filled tuple, whose remaining slots are still null.
Ref names_tuple(std::initializer_list<const char *> names) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(t.get(), i++, intern(n).release());
    return t;
}

// The written statements end in "= "; the key goes as a bound parameter.
Ref statement(const char *written) {
    Ref base = text(written);
    Ref placeholder = text("%s");
    return Ref::steal(PyUnicode_Concat(base.get(), placeholder.get()));
}

}  // namespace

void fill_state(State &state, PyObject *module_dict, PyObject *builtins_module) {
    State *s = &state;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        registry().push_back(s);
    }

#define MC_INIT(name) s->str_##name = intern(#name);
    MC_ATTRIBUTE_NAMES(MC_INIT)
    MC_GLOBAL_NAMES(MC_INIT)
#undef MC_INIT
    s->str_enter = intern("__enter__");
    s->str_exit = intern("__exit__");

#define MC_INIT(name) s->name_##name = intern(#name);
    MC_BATCH_NAMES(MC_INIT)
#undef MC_INIT

#define MC_INIT(name) s->kw_##name = names_tuple({#name});
    MC_KEYWORD_NAMES(MC_INIT)
#undef MC_INIT
    s->kw_suma_p_suma_variante = names_tuple({"suma_p", "suma_variante"});
    s->key_suma_p = intern("suma_p");
    s->key_suma_variante = intern("suma_variante");

    s->empty = text("");
    s->monto = text("monto");
    s->monto_moneda_cambio = text("monto_moneda_cambio");
    s->pagovariante_mc = text("pagovariante_mc");
    s->nota_credito = text("Nota_Credito");
    s->devolucion = text("Devolucion");
    s->fmt_decimals = text("%0.2f");
    s->fmt_two = text("%s,%s");
    s->fmt_three = text("%s,%s (%s)");
    s->comma = text(",");
    s->open_paren = text(" (");
    s->close_paren = text(")");
    s->minus_zero = text("-0");
    s->zero_exchange = text("0,00");

    s->sql_total = statement("SELECT SUM(precio*cantidad) FROM inventarios_detalleventa where venta_id = ");
    s->sql_total_nota =
        statement("SELECT SUM(precio*cantidad_nota) FROM inventarios_detalleventa where venta_id = ");
    s->sql_exento_sd = statement(
        "SELECT SUM(precio*cantidad) FROM inventarios_detalleventa where exento_iva and venta_id = ");
    s->sql_exento_cd = statement(
        "SELECT SUM((precio*cantidad)-descuento) FROM inventarios_detalleventa where exento_iva and "
        "venta_id = ");
    s->sql_compra_total_mc = statement(
        "SELECT SUM(precio_moneda_cambio*cantidad) FROM inventarios_detallecompra where compra_id = ");

    s->int0 = Ref::steal(PyLong_FromLong(0));
    s->int1 = Ref::steal(PyLong_FromLong(1));
    s->int2 = Ref::steal(PyLong_FromLong(2));
    s->int100 = Ref::steal(PyLong_FromLong(100));
    s->float0 = Ref::steal(PyFloat_FromDouble(0.0));
    Ref minus_two = Ref::steal(PyLong_FromLong(-2));
    s->last_two = Ref::steal(PySlice_New(minus_two.get(), nullptr, nullptr));

    s->module_dict = Ref::borrow(module_dict);
    s->builtins_dict = Ref::borrow(PyModule_GetDict(builtins_module));
    watch_namespaces(s->watch, module_dict, s->builtins_dict.get());
}

namespace {

// decimal.getcontext, when it is the C function of the module whose namespace holds the
// captured type and the layout of that type's numbers is proven.
void capture_decimal_float(State &state, PyObject *decimal_module) noexcept {
#ifdef MC_DECIMAL_LAYOUT
    // Sets aside an error that is already set, so that clearing what the attempts below leave
    // behind does not lose it.
    SavedError pending;
    Ref f = Ref::steal_or_null(PyObject_GetAttrString(decimal_module, "getcontext"));
    if (f && PyCFunction_CheckExact(f.get()) && PyCFunction_GET_FLAGS(f.get()) == METH_NOARGS) {
        PyObject *owner = PyCFunction_GET_SELF(f.get());
        PyObject *type = owner != nullptr && PyModule_CheckExact(owner)
                             ? PyDict_GetItemString(PyModule_GetDict(owner), "Decimal")
                             : nullptr;
        // A missing "Decimal" leaves type null, which cannot equal the captured type, so the
        // layout proof runs only on that very type.
        if (type == state.decimal_type.get() && internals::prove_decimal(type)) {
            // Both raw pointers depend on the function object, so they are read from f before it
            // is moved into the member that keeps it alive.
            state.decimal_getcontext_meth = PyCFunction_GET_FUNCTION(f.get());
            state.decimal_getcontext_self = owner;
            state.decimal_getcontext = std::move(f);
        }
    }
    PyErr_Clear();
    pending.restore();
#else
    (void)state;
    (void)decimal_module;
#endif
}

}  // namespace

// Needs fill_state first, for the interned name, the integers and the watch. Failures are cleared
// and leave the members concerned empty.
void capture_decimal_type(State &s, PyObject *decimal_module) noexcept {
    State *state = &s;
    // Read from a plain module's namespace, so that nothing runs here; whatever else the
    // import gave, and whatever the name holds there, the figures read as written.
    if (!PyModule_CheckExact(decimal_module)) return;
    PyObject *dict = PyModule_GetDict(decimal_module);
    if (watch_dict(state->watch, dict)) {
        state->decimal_module = Ref::borrow(decimal_module);
        state->decimal_dict = Ref::borrow(dict);
    }
    PyObject *type = PyDict_GetItemWithError(dict, state->str_Decimal.get());
    if (type == nullptr) PyErr_Clear();
    // The C type, as its name and flags show: another type there (str, a class of Python
    // code) is called as written.
    if (type == nullptr || !PyType_CheckExact(type) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(type), Py_TPFLAGS_IMMUTABLETYPE) ||
        std::strcmp(reinterpret_cast<PyTypeObject *>(type)->tp_name, "decimal.Decimal") != 0)
        return;
    state->decimal_type = Ref::borrow(type);
    // Each conversion stands alone: if one fails, its error is cleared and its constant stays
    // empty while the others are still made.
    for (auto [n, d] : {std::pair{&state->int0, &state->decimal_zero}, std::pair{&state->int1, &state->decimal_one},
                        std::pair{&state->int100, &state->decimal_hundred}}) {
        PyObject *v = PyObject_CallOneArg(state->decimal_type.get(), n->get());
        if (v == nullptr) PyErr_Clear();
        *d = Ref::steal_or_null(v);
    }
    capture_decimal_float(*state, decimal_module);
}

namespace {

// The self check alone would accept another built-in bound to the name: with builtins.sum set to
// len, self matches but ml_name is "len".
bool is_builtin(PyObject *f, PyObject *builtins_module, const char *name) noexcept {
    return f != nullptr && PyCFunction_Check(f) && PyCFunction_GET_SELF(f) == builtins_module &&
           std::strcmp(reinterpret_cast<PyCFunctionObject *>(f)->m_ml->ml_name, name) == 0;
}

}  // namespace

void capture_rounding(State &s, PyObject *builtins_module) noexcept {
    State *state = &s;
    state->builtin_sum = is_builtin(state->sum.get(), builtins_module, "sum");
    if (!is_builtin(state->round.get(), builtins_module, "round")) return;
    Ref name = Ref::steal_or_null(PyUnicode_InternFromString("__round__"));
    if (!name) {
        PyErr_Clear();
        return;
    }
    // Method descriptors of types that cannot change, so each stays what round would find;
    // looked up once, at load, along the MRO.
    auto method_of = [&](PyTypeObject *type) {
        PyObject *m = internals::mro_lookup(type, name.get());
        return Ref::borrow(m != nullptr && Py_TYPE(m) == &PyMethodDescr_Type ? m : nullptr);
    };
    if (state->decimal_type)
        state->decimal_round = method_of(reinterpret_cast<PyTypeObject *>(state->decimal_type.get()));
    if (PyObject *m = state->decimal_round.get()) {
        const PyMethodDef *def = reinterpret_cast<PyMethodDescrObject *>(m)->d_method;
        Ref places = Ref::steal_or_null(PyTuple_Pack(1, state->int2.get()));
        if (!places) PyErr_Clear();
        else if (def->ml_flags == METH_VARARGS) {
            state->places_two = std::move(places);
            state->decimal_round_varargs = def->ml_meth;
        } else if (def->ml_flags == (METH_METHOD | METH_FASTCALL | METH_KEYWORDS)) {
            state->decimal_round_method = reinterpret_cast<PyCMethod>(reinterpret_cast<void (*)(void)>(def->ml_meth));
            state->decimal_round_class = PyDescr_TYPE(m);
        }
    }
    state->float_round = method_of(&PyFloat_Type);
}

namespace {

void forget_unproven(State &s) noexcept {
    for (const Name *n : {
#define MC_ITEM(name) &s.str_##name,
             MC_ATTRIBUTE_NAMES(MC_ITEM) MC_GLOBAL_NAMES(MC_ITEM)
#undef MC_ITEM
                 &s.str_enter, &s.str_exit}) {
        n->attr = AttrCache();
        n->special = AttrCache();
        n->global = GlobalCache();
    }
    s.decimal_attr.value = nullptr;
    // The function itself stays held until the state goes.
    if (!internals::holds(internals::decimal_number)) {
        s.decimal_getcontext_meth = nullptr;
        s.decimal_getcontext_self = nullptr;
    }
}

}  // namespace

void forget_unproven_everywhere() noexcept {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (State *s : registry()) forget_unproven(*s);
}

PyObject *learned_everywhere() noexcept {
    // Counted under the lock, the objects made after it: making one may collect a module
    // whose state then leaves the registry.
    std::vector<std::pair<long, bool>> found;
    try {
        std::lock_guard<std::mutex> guard(registry_lock);
        for (const State *s : registry()) {
            long managed = 0;
            for (const Name *n : {
#define MC_ITEM(name) &s->str_##name,
                     MC_ATTRIBUTE_NAMES(MC_ITEM) MC_GLOBAL_NAMES(MC_ITEM)
#undef MC_ITEM
                         &s->str_enter, &s->str_exit})
                if (n->attr.type != nullptr && n->attr.dict_offset == AttrCache::managed) managed++;
            found.emplace_back(managed, s->decimal_getcontext_meth != nullptr);
        }
    } catch (std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    Ref out = Ref::steal_or_null(PyList_New(0));
    if (!out) return nullptr;
    for (const auto &[managed, decimal_float] : found) {
        Ref entry = Ref::steal_or_null(
            Py_BuildValue("{slsO}", "managed", managed, "decimal_float", decimal_float ? Py_True : Py_False));
        if (!entry || PyList_Append(out.get(), entry.get()) < 0) return nullptr;
    }
    return out.release();
}

void destroy_state(State *s) noexcept {
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        auto &states = registry();
        states.erase(std::remove(states.begin(), states.end(), s), states.end());
    }
    unwatch_namespaces(s->watch);
    delete s;
}

int traverse_state(const State &s, visitproc visit, void *arg) {
    for (const Ref *r : {&s.module_dict, &s.builtins_dict, &s.decimal_module, &s.decimal_type, &s.decimal_zero,
                         &s.decimal_one, &s.decimal_hundred, &s.decimal_getcontext, &s.decimal_dict, &s.round,
                         &s.sum, &s.decimal_round, &s.float_round, &s.function_type})
        Py_VISIT(r->get());
#define MC_ITEM(name) Py_VISIT(s.name##_type.get());
    MC_BATCH_TYPES(MC_ITEM)
#undef MC_ITEM
    return traverse_watch(s.watch, visit, arg);
}

}  // namespace mc
