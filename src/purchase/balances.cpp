// Purchase balances, as a number and as display text.
#include "bodies.h"
#include "common/host.h"
#include "common/text.h"

namespace mc::compra_property {

namespace {

// Empresa.objects.all()[0]
Ref first_company(Handle Empresa) {
    Method all = method(getattr(Empresa, S().str_objects), S().str_all);
    return item0(call(all));
}

// request.total_mc - request.pagado_mc
Ref exchange_balance(Handle request) {
    Ref total = getattr(request, S().str_total_mc);
    Ref paid = getattr(request, S().str_pagado_mc);
    return sub(total, paid);
}

// The exchange balance at the purchase's own rate; 0 unless the rate is positive.
Ref at_purchase_rate(Handle request, const Ref &resta_vc) {
    if (!compare(getattr(request, S().str_tasa_deuda), S().int0, Py_GT)) return zero();
    return mul(resta_vc, getattr(request, S().str_tasa_deuda));
}

// decimal.Decimal(request.total_cd) - decimal.Decimal(request.pagado)
Ref local_balance(Handle request) {
    Ref total = decimal_of_lazy([&] { return getattr(request, S().str_total_cd); });
    Ref paid = decimal_of_lazy([&] { return getattr(request, S().str_pagado); });
    return sub(total, paid);
}

}  // namespace

// _get_resta(request, Empresa, DetallePagoCompra)
Ref get_resta(PyObject *const *a) {
    Handle request = a[0], Empresa = a[1];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    // Unused, but the lookup (and its IndexError on an empty table) is part of the figure.
    Ref emp = first_company(Empresa);
    Ref resta;
    if (truth(getattr(request, S().str_ajustar_deuda))) {
        Ref resta_vc = exchange_balance(request);
        resta = at_purchase_rate(request, resta_vc);
    } else {
        resta = local_balance(request);
    }
    return round(resta, S().int2);
}

// _get_resta_f(request, Conf, Empresa, DetallePagoCompra)
Ref get_resta_f(PyObject *const *a) {
    Handle request = a[0], Conf = a[1], Empresa = a[2];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref emp = first_company(Empresa);
    Ref resta_vc, resta_;
    if (truth(getattr(request, S().str_ajustar_deuda))) {
        resta_vc = exchange_balance(request);
        resta_ = round(at_purchase_rate(request, resta_vc), S().int2);
        return text::balance_text(Conf, resta_, emp, S().str_monto_equivalente_compra, [&] {
            if (compare(resta_, S().float0, Py_EQ)) return text::zero_exchange();
            resta_vc = decimal_of(resta_vc);
            return round(decimal_of(resta_vc), S().int2);
        });
    }
    // The balance text rule written out: a second company row is fetched between its two
    // tests, and the switch, the rate and the label all come from that row.
    resta_ = round(local_balance(request), S().int2);
    if (text::negative_zero(resta_)) return text::negative_zero_form(Conf, resta_);
    emp = first_company(Empresa);
    if (!truth(getattr(emp, S().str_monto_equivalente_compra))) return text::two_field_form(Conf, resta_);
    if (compare(getattr(emp, S().str_valor_cambiario), S().int0, Py_GT))
        resta_vc = truediv(resta_, getattr(emp, S().str_valor_cambiario));
    else
        resta_vc = zero();
    resta_vc = round(decimal_of(resta_vc), S().int2);
    return text::three_field_form(Conf, resta_, emp, resta_vc);
}

}  // namespace mc::compra_property
