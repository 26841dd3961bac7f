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
Ref adjusted_text(Handle request, Handle Conf, const Opening &o) {
    Ref resta_vc = exchange_balance(request);
    Ref resta_ = adjusted_local(resta_vc, o.emp);
    const bool unchanged = unchanged_rate(request, o.emp, o.vc, o.vcamb);
    if (unchanged) {
        resta_vc = getattr(request, S().str_total_mc);
        // Rounded so that the truncated integer part and the rounded decimals agree.
        resta_ = round(getattr(request, S().str_total_cd), S().int2);
    }
    return text::balance_text(Conf, resta_, o.emp, S().str_monto_equivalente_venta, [&]() -> Ref {
        if (compare(resta_, S().float0, Py_EQ)) return text::zero_exchange();
        // Divided here, not earlier, so a zero collection rate only matters where its result is shown.
        if (!unchanged) resta_vc = truediv(resta_, o.vc);
        resta_vc = decimal_of(resta_vc);
        return round(decimal_of(resta_vc), o.dec);
    });
}

// Debt held in local currency: the total less the recorded payments; the exchange part from
// the sale's own exchange figures.
Ref plain_text(Handle request, Handle Conf, Handle DetallePago, const Opening &o) {
    Ref suma_p = payments_sum(request, DetallePago);
    Ref resta_ = round(plain_local(request, suma_p), S().int2);
    return text::balance_text(Conf, resta_, o.emp, S().str_monto_equivalente_venta, [&]() -> Ref {
        Ref company_rate = getattr(o.emp, S().str_valor_cambiario);
        Ref resta_vc = compare(company_rate, S().int0, Py_GT) ? plain_exchange(request, o.vc, o.vcamb) : zero();
        return round(decimal_of(resta_vc), o.dec);
    });
}

}  // namespace

// _get_resta_f(request, Conf, Empresa, DetallePago)
Ref get_resta_f(PyObject *const *a) {
    Handle request = a[0], Conf = a[1], Empresa = a[2], DetallePago = a[3];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Opening o = open(Conf, Empresa, true);
    if (truth(getattr(o.emp, S().str_ajustar_deuda))) return adjusted_text(request, Conf, o);
    return plain_text(request, Conf, DetallePago, o);
}

}  // namespace mc::venta_property
