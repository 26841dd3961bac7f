// Purchase total in exchange currency, by one raw SQL sum.
#include "bodies.h"
#include "common/host.h"
#include "common/sql.h"

namespace mc::compra_property {

// _get_total_mc(request): the database sums the lines; always two places.
Ref get_total_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    Ref row = fetch_row(cx, request, cx->sql_compra_total_mc);
    if (!row) raise_unbound("row");
    if (!truth(item0(cx, row))) return zero(cx);
    Ref dec = cx->int2.copy();
    Ref total = decimal_of_lazy(cx, [&] { return item0(cx, row); });
    return round(cx, total, dec);
}

}  // namespace mc::compra_property
