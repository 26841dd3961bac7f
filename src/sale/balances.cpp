// Sale balances in local and exchange currency, in both debt regimes.
#include "batch/batch.h"
#include "bodies.h"
#include "common/host.h"
#include "sale/balance_steps.h"

namespace mc::sale_balance {

// Runs ahead of the choice of debt regime, so both branches work from the same company row and
// rates. When with_places is false, o.dec stays unset: a caller that rounds with o.dec must pass
// true, as get_resta_mc does, while get_resta rounds to two places and passes false.
Opening opening(const Call &cx, Handle Conf, Handle Empresa, bool with_places) {
    Opening o;
    Method all = method(cx, getattr(cx, Empresa, cx->str_objects), cx->str_all);
    o.emp = item0(cx, call(cx, all));
    if (with_places) o.dec = call(cx, method(cx, Conf, cx->str_decimales_mc), cx->empty);
    o.vc = call(cx, method(cx, Conf, cx->str_valor_cobro_mc), cx->empty);
    o.vcamb = call(cx, method(cx, Conf, cx->str_valor_cambio_mc), cx->empty);
    return o;
}

Ref exchange_balance(const Call &cx, Handle request) {
    Ref total_mc = getattr(cx, request, cx->str_total_mc);
    Ref pagado_mc = getattr(cx, request, cx->str_pagado_mc);
    return sub(cx, total_mc, pagado_mc);
}

// The product is rounded before it becomes a Decimal, so callers get a figure already in cents: 7
// owed at a company rate of 40 gives 280.00.
Ref adjusted_local(const Call &cx, Handle resta_vc, Handle emp) {
    return decimal_of_lazy(cx, [&] {
        Ref rate = getattr(cx, emp, cx->str_valor_cambiario);
        return round(cx, mul(cx, resta_vc, rate), cx->int2);
    });
}

// All three conditions must hold; a payment or differing configured rates end the check before the
// company and sale rates are read. On true, callers use the sale's stored totals in place of the
// re-valued debt.
bool unchanged_rate(const Call &cx, Handle request, Handle emp, Handle vc, Handle vcamb) {
    if (!compare(cx, getattr(cx, request, cx->str_pagado_mc), cx->int0, Py_EQ)) return false;
    if (!compare(cx, vc, vcamb, Py_EQ)) return false;
    Ref company_rate = getattr(cx, emp, cx->str_valor_cambiario);
    Ref sale_rate = getattr(cx, request, cx->str_tasa);
    return compare(cx, company_rate, sale_rate, Py_EQ);
}

Ref payments_sum(const Call &cx, Handle request, Handle DetallePago) {
    Method filter = method(cx, getattr(cx, DetallePago, cx->str_objects), cx->str_filter);
    Ref payments = call_kw(cx, filter, cx->kw_venta_id, getattr(cx, request, cx->str_id));
    Method aggregate = method(cx, payments, cx->str_aggregate);
    Ref total = sum_for(cx, aggregate, cx->monto);
    Ref cancelado = call_kw(cx, aggregate, cx->kw_suma_p, total);
    // Django's Sum over no rows yields None, which the Decimal conversion in plain_local could not
    // take.
    if (eq_none(cx, getitem(cancelado, cx->key_suma_p))) return zero(cx);
    return getitem(cancelado, cx->key_suma_p);
}

Ref plain_local(const Call &cx, Handle request, Handle suma_p) {
    // Both operands become Decimals first, because Python refuses to subtract a float from a
    // Decimal.
    Ref total = decimal_of_lazy(cx, [&] { return getattr(cx, request, cx->str_total_cd); });
    Ref paid = decimal_of(cx, suma_p);
    return sub(cx, total, paid);
}

Ref plain_exchange(const Call &cx, Handle request, Handle vc, Handle vcamb) {
    Ref resta_vc = exchange_balance(cx, request);
    if (compare(cx, getattr(cx, request, cx->str_pagado_mc), cx->int0, Py_EQ) && compare(cx, vc, vcamb, Py_EQ))
        resta_vc = getattr(cx, request, cx->str_total_mc);
    return resta_vc;
}

}  // namespace mc::sale_balance

namespace mc::venta_property {

using namespace sale_balance;

// _get_resta(request, Conf, Empresa, DetallePago)
Ref get_resta(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Conf = a[1], Empresa = a[2], DetallePago = a[3];
    // A sale without an id returns 0 before the company, configuration or payments are touched.
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Opening o = opening(cx, Conf, Empresa, false);
    Ref resta;
    if (truth(getattr(cx, o.emp, cx->str_ajustar_deuda))) {
        Ref resta_vc = exchange_balance(cx, request);
        resta = adjusted_local(cx, resta_vc, o.emp);
        // The stored local total replaces the re-valued debt here, and it is rounded only by the
        // return below.
        if (unchanged_rate(cx, request, o.emp, o.vc, o.vcamb)) resta = getattr(cx, request, cx->str_total_cd);
    } else {
        // Only this regime queries the payment rows; the adjusted one relies on the sale's
        // pagado_mc.
        Ref suma_p = payments_sum(cx, request, DetallePago);
        resta = plain_local(cx, request, suma_p);
    }
    return round(cx, resta, cx->int2);
}

// _get_resta_mc(request, Conf, Empresa, DetallePago); DetallePago is never read.
Ref get_resta_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Conf = a[1], Empresa = a[2];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Opening o = opening(cx, Conf, Empresa, true);
    Ref resta_vc;
    if (truth(getattr(cx, o.emp, cx->str_ajustar_deuda))) {
        resta_vc = exchange_balance(cx, request);
        // Worked case: 7 owed at a company rate of 40 is 280.00 locally, and at a collection rate
        // of 35 the division below turns that into 8.
        Ref resta_ = adjusted_local(cx, resta_vc, o.emp);
        if (unchanged_rate(cx, request, o.emp, o.vc, o.vcamb)) {
            resta_vc = getattr(cx, request, cx->str_total_mc);
            // resta_ is replaced along with resta_vc because the zero test below looks at the
            // local figure.
            resta_ = getattr(cx, request, cx->str_total_cd);
        } else {
            // Back into the exchange currency at the collection rate; a zero rate is an error to report.
            resta_vc = truediv(cx, resta_, o.vc);
        }
        // The test uses the rounded local balance, so a residue of 0.0001 at rate 40, which rounds
        // to 0.00, reports zero. It comes after the division, so a zero balance does not bypass a
        // zero collection rate.
        if (compare(cx, resta_, cx->float0, Py_EQ))
            resta_vc = cx->float0.copy();
        else
            resta_vc = decimal_of(cx, resta_vc);
    } else {
        resta_vc = plain_exchange(cx, request, o.vc, o.vcamb);
    }
    // Each branch ends here, so the float zero and the unconverted plain balance also become
    // Decimals before rounding to the configured places.
    resta_vc = round(cx, decimal_of(cx, resta_vc), o.dec);
    return resta_vc;
}

}  // namespace mc::venta_property
