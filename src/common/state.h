// What initialisation creates for one module object and every call of its methods
// shares: interned names, constants, the captured built-ins and the module namespace.
// Each interpreter that imports the module has its own.
#pragma once

#include "common/name.h"

namespace mc {

// Attribute names, each held as str_<name>.
#define MC_ATTRIBUTE_NAMES(X)                                                              \
    X(id) X(factura) X(nota_entrega) X(total_sd) X(desc) X(total_sd_nota) X(desc_nota)    \
    X(total_cd_sin_ret) X(iva) X(no_gravadas) X(total_cd) X(total_mc) X(pagado_mc) X(tasa) \
    X(ajustar_deuda) X(pagado) X(tasa_deuda) X(cedula) X(consumos_local) X(consumos_mc)    \
    X(deuda) X(deuda_mc) X(st_cd_fact) X(subtotal_base_imp) X(st_cd_fact_mc)               \
    X(subtotal_base_imp_mc) X(subtotal_mc) X(decimales) X(DoesNotExist) X(valor_cambiario) \
    X(monto_equivalente_venta) X(monto_equivalente_compra) X(moneda_cambio)                \
    X(precio_otra_moneda) X(simbol) X(decimales_mc) X(valor_cobro_mc) X(valor_cambio_mc)   \
    X(objects) X(filter) X(all) X(aggregate) X(count) X(cursor) X(execute) X(fetchone)     \
    X(Decimal)

// Module-level names the bodies look up at each use.
#define MC_GLOBAL_NAMES(X) X(connection) X(decimal) X(Sum) X(Q) X(intcomma)

// Single keyword-name tuples for host calls, each held as kw_<name>.
#define MC_KEYWORD_NAMES(X) \
    X(factura_anulada) X(moneda_cambio) X(venta_id) X(id) X(suma_p) X(compra_id) X(cedula) X(documento)

struct State {
#define MC_FIELD(name) Name str_##name;
    MC_ATTRIBUTE_NAMES(MC_FIELD)
    MC_GLOBAL_NAMES(MC_FIELD)
#undef MC_FIELD
    Name str_enter;  // "__enter__"
    Name str_exit;   // "__exit__"

#define MC_FIELD(name) Ref kw_##name;
    MC_KEYWORD_NAMES(MC_FIELD)
#undef MC_FIELD
    Ref kw_suma_p_suma_variante;  // ("suma_p", "suma_variante")
    Ref key_suma_p;               // "suma_p", the aggregate's result key
    Ref key_suma_variante;        // "suma_variante"

    // Constant texts.
    Ref empty;                 // ""
    Ref monto;                 // "monto"
    Ref monto_moneda_cambio;   // "monto_moneda_cambio"
    Ref pagovariante_mc;       // "pagovariante_mc"
    Ref nota_credito;          // "Nota_Credito"
    Ref devolucion;            // "Devolucion"
    Ref fmt_decimals;          // "%0.2f"
    Ref fmt_two;               // "%s,%s"
    Ref fmt_three;             // "%s,%s (%s)"
    Ref comma;                 // ",", the literal parts of those two formats
    Ref open_paren;            // " ("
    Ref close_paren;           // ")"
    Ref minus_zero;            // "-0"
    Ref zero_exchange;         // "0,00"

    // Raw SQL statements, each ending in a bound "%s".
    Ref sql_total;
    Ref sql_total_nota;
    Ref sql_exento_sd;
    Ref sql_exento_cd;
    Ref sql_compra_total_mc;

    // Constant numbers and the slice of the last two characters.
    Ref int0, int1, int2, int100, float0;
    Ref last_two;  // slice(-2, None)

    // Captured at load; later rebinding of builtins.round/sum has no effect.
    Ref round, sum;

    Ref module_dict;
    Ref builtins_dict;

    // decimal.Decimal as imported at load, when it is the C type (which returns an exact
    // Decimal argument unchanged and compares without running Python code); else empty.
    Ref decimal_type;
    // Decimal(0), Decimal(1) and Decimal(100): what that type's comparison and arithmetic
    // turn the integers 0, 1 and 100 into.
    Ref decimal_zero, decimal_one, decimal_hundred;

    // decimal.getcontext of the module that defines decimal_type, when that type's numbers
    // can be read here (the layout proven at load): float() of an exact Decimal is then
    // taken from its number, after this lookup of the thread's context (which makes one
    // if the thread has none), the step the type's own conversion takes first.
    Ref decimal_getcontext;
    PyCFunction decimal_getcontext_meth = nullptr;
    PyObject *decimal_getcontext_self = nullptr;  // borrowed from decimal_getcontext

    // The decimal module imported at load and its namespace, when that can be watched.
    Ref decimal_module;
    Ref decimal_dict;
    // decimal.Decimal as last found there: valid while the namespaces and the decimal
    // module's own are unchanged, so the name still names that module and it that value.
    struct {
        PyObject *value;  // borrowed from the decimal module's namespace
        DictStamp names;
        std::uint64_t own;
    } decimal_attr = {nullptr, {}, 0};

    // type(x).__round__ for an exact Decimal or float, when round is the built-in: what
    // round(x, places) calls, reached without the built-in's lookup and bound method.
    Ref decimal_round, float_round;
    // The C function behind Decimal's __round__ when it takes an argument tuple, and (2,).
    PyCFunction decimal_round_varargs = nullptr;
    Ref places_two;
    // Or, where it takes its defining class and a vector of arguments (3.15), that C
    // function and the class its descriptor passes.
    PyCMethod decimal_round_method = nullptr;
    PyTypeObject *decimal_round_class = nullptr;  // borrowed from decimal_round

    // Whether the captured sum is the built-in, whose steps sum() may then take itself.
    bool builtin_sum = false;

    // The method object type of this module (a heap type, so that nothing of it is
    // shared with another interpreter).
    Ref function_type;

    // The batch's answer types (src/batch/), heap types of this module object, and the
    // names they read; row_type is also the raw pointer the call boundary compares.
#define MC_BATCH_TYPES(X) \
    X(batch) X(group) X(figure) X(row) X(model) X(manager) X(table) X(answer) X(conf) X(conf_call) X(bound) \
    X(plain_sum)
#define MC_FIELD(name) Ref name##_type;
    MC_BATCH_TYPES(MC_FIELD)
#undef MC_FIELD
    PyTypeObject *row_type_ptr = nullptr;
#define MC_BATCH_NAMES(X) \
    X(rows) X(item) X(real) X(raw) X(_constructor_args) X(distinct) X(default) X(extra) X(_state) X(adding) X(db) \
    X(__dict__) X(__new__) X(read) X(method) X(arguments)
#define MC_FIELD(name) Ref name_##name;
    MC_BATCH_NAMES(MC_FIELD)
#undef MC_FIELD

    // This interpreter's dictionary watcher (from 3.12) and what it watches; stamps
    // are current only while watching.
    Watch watch;
};

// What a method body and its helpers are given: the state of the module whose method
// was called (taken from the method object), and the thread state the host calls use
// where the version needs one (else null). Made at the call boundary and passed down,
// so calls interleaved on one thread (greenlets) each keep their own.
struct Batch;
struct Call {
    State &s;
    PyThreadState *ts;
    // The batch whose row the call was given as request (borrowed from it), else null.
    Batch *batch = nullptr;
    State *operator->() const noexcept { return &s; }
};

// What the module object keeps: its state, created and destroyed with it.
struct ModuleState {
    State *state;
};

// Creates the names and constants into s; throws on failure.
void fill_state(State &s, PyObject *module_dict, PyObject *builtins_module);
// Stops the watching and releases every object s holds.
void destroy_state(State *s) noexcept;
// Reports the objects of s through which a reference cycle can pass.
int traverse_state(const State &s, visitproc visit, void *arg);

// Takes decimal.Decimal from the module that `import decimal` gave, whatever that is:
// without a C Decimal type there the shortcuts are not taken.
void capture_decimal_type(State &s, PyObject *decimal_module) noexcept;

// Forgets, in every live state of the process (whichever interpreter's), what was
// learned through a mirror whose proof has since been failed (the tests' switch): every
// name's cached lookups, and the float conversion read from a Decimal's number, so that
// the public calls serve from here on. Plain stores, no object released.
void forget_unproven_everywhere() noexcept;
// For the tests' switch, what each live state holds that came through a mirror: a list
// of {"managed": the names whose cached lookup reads managed values, "decimal_float":
// whether float() of a Decimal reads its number}; a new reference or null.
PyObject *learned_everywhere() noexcept;

// Takes the __round__ methods once round is captured and Decimal taken; notes whether
// the captured sum is the built-in.
void capture_rounding(State &s, PyObject *builtins_module) noexcept;

}  // namespace mc
