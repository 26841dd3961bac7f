// Sale balances in local and exchange currency, in both debt regimes.
#include "bodies.h"
#include "common/host.h"
#include "sale/balance_steps.h"

namespace mc::sale_balance {

Opening opening(Handle Conf, Handle Empresa, bool with_places) {
    Opening o;
    Method all = method(getattr(Empresa, S().str_objects), S().str_all);
    o.emp = item0(call(all));
    if (with_places) o.dec = call(method(Conf, S().str_decimales_mc), S().empty);
    o.vc = call(method(Conf, S().str_valor_cobro_mc), S().empty);
    o.vcamb = call(method(Conf, S().str_valor_cambio_mc), S().empty);
    return o;
}

Ref exchange_balance(Handle request) {
    Ref total_mc = getattr(request, S().str_total_mc);
    Ref pagado_mc = getattr(request, S().str_pagado_mc);
    return sub(total_mc, pagado_mc);
}

Ref adjusted_local(Handle resta_vc, Handle emp) {
    return decimal_of_lazy([&] {
        Ref rate = getattr(emp, S().str_valor_cambiario);
        return round(mul(resta_vc, rate), S().int2);
    });
}

bool unchanged_rate(Handle request, Handle emp, Handle vc, Handle vcamb) {
    if (!compare(getattr(request, S().str_pagado_mc), S().int0, Py_EQ)) return false;
    if (!compare(vc, vcamb, Py_EQ)) return false;
    Ref company_rate = getattr(emp, S().str_valor_cambiario);
    Ref sale_rate = getattr(request, S().str_tasa);
    return compare(company_rate, sale_rate, Py_EQ);
}

Ref payments_sum(Handle request, Handle DetallePago) {
    Method filter = method(getattr(DetallePago, S().str_objects), S().str_filter);
    Ref payments = call_kw(filter, S().kw_venta_id, getattr(request, S().str_id));
    Method aggregate = method(payments, S().str_aggregate);
    Ref total = call(global(S().str_Sum), S().monto);
    Ref cancelado = call_kw(aggregate, S().kw_suma_p, total);
    if (eq_none(getitem(cancelado, S().key_suma_p))) return zero();
    return getitem(cancelado, S().key_suma_p);
}

Ref plain_local(Handle request, Handle suma_p) {
    Ref total = decimal_of_lazy([&] { return getattr(request, S().str_total_cd); });
    Ref paid = decimal_of(suma_p);
    return sub(total, paid);
}

Ref plain_exchange(Handle request, Handle vc, Handle vcamb) {
    Ref resta_vc = exchange_balance(request);
    if (compare(getattr(request, S().str_pagado_mc), S().int0, Py_EQ) && compare(vc, vcamb, Py_EQ))
        resta_vc = getattr(request, S().str_total_mc);
    return resta_vc;
}

}  // namespace mc::sale_balance

namespace mc::venta_property {

using namespace sale_balance;

// _get_resta(request, Conf, Empresa, DetallePago)
Ref get_resta(PyObject *const *a) {
    Handle request = a[0], Conf = a[1], Empresa = a[2], DetallePago = a[3];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Opening o = opening(Conf, Empresa, false);
    Ref resta;
    if (truth(getattr(o.emp, S().str_ajustar_deuda))) {
        Ref resta_vc = exchange_balance(request);
        resta = adjusted_local(resta_vc, o.emp);
        if (unchanged_rate(request, o.emp, o.vc, o.vcamb)) resta = getattr(request, S().str_total_cd);
    } else {
        Ref suma_p = payments_sum(request, DetallePago);
        resta = plain_local(request, suma_p);
    }
    return round(resta, S().int2);
}

// _get_resta_mc(request, Conf, Empresa, DetallePago); DetallePago is never read.
Ref get_resta_mc(PyObject *const *a) {
    Handle request = a[0], Conf = a[1], Empresa = a[2];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Opening o = opening(Conf, Empresa, true);
    Ref resta_vc;
    if (truth(getattr(o.emp, S().str_ajustar_deuda))) {
        resta_vc = exchange_balance(request);
        Ref resta_ = adjusted_local(resta_vc, o.emp);
        if (unchanged_rate(request, o.emp, o.vc, o.vcamb)) {
            resta_vc = getattr(request, S().str_total_mc);
            resta_ = getattr(request, S().str_total_cd);
        } else {
            // Back into the exchange currency at the collection rate; a zero rate is an error to report.
            resta_vc = truediv(resta_, o.vc);
        }
        if (compare(resta_, S().float0, Py_EQ))
            resta_vc = S().float0.copy();
        else
            resta_vc = decimal_of(resta_vc);
    } else {
        resta_vc = plain_exchange(request, o.vc, o.vcamb);
    }
    resta_vc = round(decimal_of(resta_vc), o.dec);
    return resta_vc;
}

}  // namespace mc::venta_property
