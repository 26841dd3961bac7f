// Steps that the sale balances and the sale balance text share.
#pragma once

#include "common/host.h"

namespace mc::sale_balance {

// The first company row, then the configuration values, each Conf.<name>("") in this order:
// decimales_mc (only when places are wanted), valor_cobro_mc, valor_cambio_mc.
struct Opening {
    Ref emp, dec, vc, vcamb;
};
Opening opening(const Call &cx, Handle Conf, Handle Empresa, bool with_places);

// request.total_mc - request.pagado_mc
Ref exchange_balance(const Call &cx, Handle request);

// decimal.Decimal(round(cx, resta_vc * emp.valor_cambiario, 2)): the debt re-valued at the company rate.
Ref adjusted_local(const Call &cx, Handle resta_vc, Handle emp);

// request.pagado_mc == 0 and vc == vcamb and emp.valor_cambiario == request.tasa
bool unchanged_rate(const Call &cx, Handle request, Handle emp, Handle vc, Handle vcamb);

// The sale's payments in local currency: the "suma_p" sum, or the integer 0 when there are none.
Ref payments_sum(const Call &cx, Handle request, Handle DetallePago);

// decimal.Decimal(request.total_cd) - decimal.Decimal(suma_p)
Ref plain_local(const Call &cx, Handle request, Handle suma_p);

// request.total_mc - request.pagado_mc, or request.total_mc when nothing is paid and vc == vcamb.
Ref plain_exchange(const Call &cx, Handle request, Handle vc, Handle vcamb);

}  // namespace mc::sale_balance
