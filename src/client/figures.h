// What the client figures share: the guard, the sales sum and the figure text.
#pragma once

#include "common/host.h"

namespace mc::cliente_property {

// request.cedula != None
bool has_cedula(const Call &cx, Handle request);

// sum(cx, [c.<attribute> for c in Venta.objects.filter(cedula=request.cedula)]), or 0 when not true.
Ref sales_sum(const Call &cx, Handle request, Handle Venta, const Name &attribute);

// The client's figure as text: symbol, grouped integer, decimals and the exchange figure
// when the company shows prices in the other currency; otherwise str() of the figure.
Ref figure_text(const Call &cx, Handle request, Handle Empresa, Handle Conf, const Name &local, const Name &exchange);

}  // namespace mc::cliente_property
