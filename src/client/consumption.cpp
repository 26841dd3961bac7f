// Client purchases: count, consumption in both currencies and its text.
#include "bodies.h"
#include "client/figures.h"
#include "common/text.h"

namespace mc::cliente_property {

namespace {

// ~Q(documento=kind)
Ref not_document(const Call &cx, const Ref &kind) {
    Ref q = call_kw(cx, global(cx, cx->str_Q), cx->kw_documento, kind);
    return invert(q);
}

// The value when it is true, else the integer 0.
Ref true_or_zero(const Call &cx, Ref value) { return truth(value) ? std::move(value) : zero(cx); }

// "-0" for an amount between -1 and 0, whose integer part would lose its sign;
// otherwise intcomma(int(x)).
Ref signed_integer_part(const Call &cx, Handle x) {
    if (text::negative_zero(cx, x)) return cx->minus_zero.copy();
    return text::integer_part(cx, x);
}

// emp.moneda_cambio + str(request.<exchange>): the label is read before the figure.
Ref exchange_figure(const Call &cx, Handle emp, Handle request, const Name &exchange) {
    Ref label = getattr(cx, emp, cx->str_moneda_cambio);
    Ref shown = to_str(cx, getattr(cx, request, exchange));
    return add(label, shown);
}

}  // namespace

bool has_cedula(const Call &cx, Handle request) { return ne_none(cx, getattr(cx, request, cx->str_cedula)); }

Ref sales_sum(const Call &cx, Handle request, Handle Venta, const Name &attribute) {
    Ref figures = new_list();
    Method filter = method(cx, getattr(cx, Venta, cx->str_objects), cx->str_filter);
    // No document filter: credit notes and returns count in the sums.
    Ref it = iter(call_kw(cx, filter, cx->kw_cedula, getattr(cx, request, cx->str_cedula)));
    while (Ref c = next(it)) append(figures, getattr(cx, c, attribute));
    Ref li = sum(cx, figures);
    return true_or_zero(cx, std::move(li));
}

Ref figure_text(const Call &cx, Handle request, Handle Empresa, Handle Conf, const Name &local, const Name &exchange) {
    Ref emp = item0(cx, call(cx, method(cx, getattr(cx, Empresa, cx->str_objects), cx->str_all)));
    Ref c;
    if (truth(getattr(cx, emp, cx->str_precio_otra_moneda))) {
        Ref sym = text::symbol(cx, Conf);
        // Read once and rounded once, so the integer part and the decimals agree.
        Ref value = getattr(cx, request, local);
        Ref x = round(cx, value, cx->int2);
        Ref whole = signed_integer_part(cx, x);
        Ref decimals = text::decimal_part(cx, x);
        Ref other = exchange_figure(cx, emp, request, exchange);
        c = text::join(cx, sym, cx->fmt_three, whole, decimals, other);
    } else {
        c = to_str(cx, getattr(cx, request, local));
    }
    return true_or_zero(cx, std::move(c));
}

// _get_ncompras(request, Venta): sales that are neither credit notes nor returns.
Ref get_ncompras(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(cx, request)) return zero(cx);
    Method filter = method(cx, getattr(cx, Venta, cx->str_objects), cx->str_filter);
    Ref not_credit_note = not_document(cx, cx->nota_credito);
    Ref not_return = not_document(cx, cx->devolucion);
    Ref cedula = getattr(cx, request, cx->str_cedula);
    Ref sales = call_kw(cx, filter, cx->kw_cedula, not_credit_note, not_return, cedula);
    Ref c = call(cx, method(cx, sales, cx->str_count));
    return true_or_zero(cx, std::move(c));
}

Ref get_consumos_local(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(cx, request)) return zero(cx);
    return sales_sum(cx, request, Venta, cx->str_total_cd);
}

Ref get_consumos_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Venta = a[1];
    if (!has_cedula(cx, request)) return zero(cx);
    return sales_sum(cx, request, Venta, cx->str_total_mc);
}

// _get_consumos(request, Cliente, Empresa, Conf); Cliente is never read.
Ref get_consumos(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Empresa = a[2], Conf = a[3];
    if (!has_cedula(cx, request)) return zero(cx);
    return figure_text(cx, request, Empresa, Conf, cx->str_consumos_local, cx->str_consumos_mc);
}

}  // namespace mc::cliente_property
