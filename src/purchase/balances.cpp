// Purchase balances, as a number and as display text.
#include "bodies.h"
#include "common/host.h"
#include "common/text.h"

namespace mc::compra_property {

namespace {

// Empresa.objects.all()[0]
Ref first_company(const Call &cx, Handle Empresa) {
    Method all = method(cx, getattr(cx, Empresa, cx->str_objects), cx->str_all);
    return item0(cx, call(cx, all));
}

// request.total_mc - request.pagado_mc
Ref exchange_balance(const Call &cx, Handle request) {
    Ref total = getattr(cx, request, cx->str_total_mc);
    Ref paid = getattr(cx, request, cx->str_pagado_mc);
    return sub(cx, total, paid);
}

// The exchange balance at the purchase's own rate; 0 unless the rate is positive.
Ref at_purchase_rate(const Call &cx, Handle request, const Ref &resta_vc) {
    if (!compare(cx, getattr(cx, request, cx->str_tasa_deuda), cx->int0, Py_GT)) return zero(cx);
    return mul(cx, resta_vc, getattr(cx, request, cx->str_tasa_deuda));
}

// decimal.Decimal(request.total_cd) - decimal.Decimal(request.pagado)
Ref local_balance(const Call &cx, Handle request) {
    Ref total = decimal_of_lazy(cx, [&] { return getattr(cx, request, cx->str_total_cd); });
    Ref paid = decimal_of_lazy(cx, [&] { return getattr(cx, request, cx->str_pagado); });
    return sub(cx, total, paid);
}

}  // namespace

// _get_resta(request, Empresa, DetallePagoCompra)
Ref get_resta(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Empresa = a[1];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    // Unused, but the lookup (and its IndexError on an empty table) is part of the figure.
    Ref emp = first_company(cx, Empresa);
    Ref resta;
    if (truth(getattr(cx, request, cx->str_ajustar_deuda))) {
        Ref resta_vc = exchange_balance(cx, request);
        resta = at_purchase_rate(cx, request, resta_vc);
    } else {
        resta = local_balance(cx, request);
    }
    return round(cx, resta, cx->int2);
}

// _get_resta_f(request, Conf, Empresa, DetallePagoCompra)
Ref get_resta_f(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Conf = a[1], Empresa = a[2];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Ref emp = first_company(cx, Empresa);
    Ref resta_vc, resta_;
    if (truth(getattr(cx, request, cx->str_ajustar_deuda))) {
        resta_vc = exchange_balance(cx, request);
        resta_ = round(cx, at_purchase_rate(cx, request, resta_vc), cx->int2);
        return text::balance_text(cx, Conf, resta_, emp, cx->str_monto_equivalente_compra, [&] {
            if (compare(cx, resta_, cx->float0, Py_EQ)) return text::zero_exchange(cx);
            resta_vc = decimal_of(cx, resta_vc);
            return round(cx, decimal_of(cx, resta_vc), cx->int2);
        });
    }
    // The balance text rule written out: a second company row is fetched between its two
    // tests, and the switch, the rate and the label all come from that row.
    resta_ = round(cx, local_balance(cx, request), cx->int2);
    if (text::negative_zero(cx, resta_)) return text::negative_zero_form(cx, Conf, resta_);
    emp = first_company(cx, Empresa);
    if (!truth(getattr(cx, emp, cx->str_monto_equivalente_compra))) return text::two_field_form(cx, Conf, resta_);
    if (compare(cx, getattr(cx, emp, cx->str_valor_cambiario), cx->int0, Py_GT))
        resta_vc = truediv(cx, resta_, getattr(cx, emp, cx->str_valor_cambiario));
    else
        resta_vc = zero(cx);
    resta_vc = round(cx, decimal_of(cx, resta_vc), cx->int2);
    return text::three_field_form(cx, Conf, resta_, emp, resta_vc);
}

}  // namespace mc::compra_property
