// The sale balance as display text.
#include "bodies.h"
#include "common/host.h"
#include "common/text.h"
#include "sale/balance_steps.h"

namespace mc::venta_property {

using namespace sale_balance;

namespace {

// Debt held in the exchange currency: the re-valued local balance, and the exchange balance
// at the collection rate only when the text shows it.
Ref adjusted_text(const Call &cx, Handle request, Handle Conf, const Opening &o) {
    Ref resta_vc = exchange_balance(cx, request);
    Ref resta_ = adjusted_local(cx, resta_vc, o.emp);
    const bool unchanged = unchanged_rate(cx, request, o.emp, o.vc, o.vcamb);
    if (unchanged) {
        resta_vc = getattr(cx, request, cx->str_total_mc);
        // Rounded so that the truncated integer part and the rounded decimals agree.
        resta_ = round(cx, getattr(cx, request, cx->str_total_cd), cx->int2);
    }
    return text::balance_text(cx, Conf, resta_, o.emp, cx->str_monto_equivalente_venta, [&]() -> Ref {
        if (compare(cx, resta_, cx->float0, Py_EQ)) return text::zero_exchange(cx);
        // Divided here, not earlier, so a zero collection rate only matters where its result is shown.
        if (!unchanged) resta_vc = truediv(cx, resta_, o.vc);
        resta_vc = decimal_of(cx, resta_vc);
        return round(cx, decimal_of(cx, resta_vc), o.dec);
    });
}

// Debt held in local currency: the total less the recorded payments; the exchange part from
// the sale's own exchange figures.
Ref plain_text(const Call &cx, Handle request, Handle Conf, Handle DetallePago, const Opening &o) {
    Ref suma_p = payments_sum(cx, request, DetallePago);
    Ref resta_ = round(cx, plain_local(cx, request, suma_p), cx->int2);
    return text::balance_text(cx, Conf, resta_, o.emp, cx->str_monto_equivalente_venta, [&]() -> Ref {
        Ref company_rate = getattr(cx, o.emp, cx->str_valor_cambiario);
        Ref resta_vc = compare(cx, company_rate, cx->int0, Py_GT) ? plain_exchange(cx, request, o.vc, o.vcamb) : zero(cx);
        return round(cx, decimal_of(cx, resta_vc), o.dec);
    });
}

}  // namespace

// _get_resta_f(request, Conf, Empresa, DetallePago)
Ref get_resta_f(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Conf = a[1], Empresa = a[2], DetallePago = a[3];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Opening o = opening(cx, Conf, Empresa, true);
    if (truth(getattr(cx, o.emp, cx->str_ajustar_deuda))) return adjusted_text(cx, request, Conf, o);
    return plain_text(cx, request, Conf, DetallePago, o);
}

}  // namespace mc::venta_property
