// Client purchases: count, consumption in both currencies and its text.
#include "bodies.h"
#include "client/figures.h"
#include "common/text.h"

namespace mc::cliente_property {

namespace {

// ~Q(documento=kind)
Ref not_document(const Ref &kind) {
    Ref q = call_kw(global(S().str_Q), S().kw_documento, kind);
    return invert(q);
}

// The value when it is true, else the integer 0.
Ref true_or_zero(Ref value) { return truth(value) ? std::move(value) : zero(); }

// "-0" for an amount between -1 and 0, whose integer part would lose its sign;
// otherwise intcomma(int(x)).
Ref signed_integer_part(Handle x) {
    if (text::negative_zero(x)) return S().minus_zero.copy();
    return text::integer_part(x);
}

// emp.moneda_cambio + str(request.<exchange>): the label is read before the figure.
Ref exchange_figure(Handle emp, Handle request, const Name &exchange) {
    Ref label = getattr(emp, S().str_moneda_cambio);
    Ref shown = to_str(getattr(request, exchange));
    return add(label, shown);
}

}  // namespace

bool has_cedula(Handle request) { return ne_none(getattr(request, S().str_cedula)); }

Ref sales_sum(Handle request, Handle Venta, const Name &attribute) {
    Ref figures = new_list();
    Method filter = method(getattr(Venta, S().str_objects), S().str_filter);
    // No document filter: credit notes and returns count in the sums.
    Ref it = iter(call_kw(filter, S().kw_cedula, getattr(request, S().str_cedula)));
    while (Ref c = next(it)) append(figures, getattr(c, attribute));
    Ref li = sum(figures);
    return true_or_zero(std::move(li));
}

Ref figure_text(Handle request, Handle Empresa, Handle Conf, const Name &local, const Name &exchange) {
    Ref emp = item0(call(method(getattr(Empresa, S().str_objects), S().str_all)));
    Ref c;
    if (truth(getattr(emp, S().str_precio_otra_moneda))) {
        Ref sym = text::symbol(Conf);
        // Read once and rounded once, so the integer part and the decimals agree.
        Ref value = getattr(request, local);
        Ref x = round(value, S().int2);
        Ref whole = signed_integer_part(x);
        Ref decimals = text::decimal_part(x);
        Ref other = exchange_figure(emp, request, exchange);
        c = text::join(sym, S().fmt_three, whole, decimals, other);
    } else {
        c = to_str(getattr(request, local));
    }
    return true_or_zero(std::move(c));
}

// _get_ncompras(request, Venta): sales that are neither credit notes nor returns.
Ref get_ncompras(PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(request)) return zero();
    Method filter = method(getattr(Venta, S().str_objects), S().str_filter);
    Ref not_credit_note = not_document(S().nota_credito);
    Ref not_return = not_document(S().devolucion);
    Ref cedula = getattr(request, S().str_cedula);
    Ref sales = call_kw(filter, S().kw_cedula, not_credit_note, not_return, cedula);
    Ref c = call(method(sales, S().str_count));
    return true_or_zero(std::move(c));
}

Ref get_consumos_local(PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(request)) return zero();
    return sales_sum(request, Venta, S().str_total_cd);
}

Ref get_consumos_mc(PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(request)) return zero();
    return sales_sum(request, Venta, S().str_total_mc);
}

// _get_consumos(request, Cliente, Empresa, Conf); Cliente is never read.
Ref get_consumos(PyObject *const *a) {
    Handle request = a[0], Empresa = a[2], Conf = a[3];
    if (!has_cedula(request)) return zero();
    return figure_text(request, Empresa, Conf, S().str_consumos_local, S().str_consumos_mc);
}

}  // namespace mc::cliente_property
