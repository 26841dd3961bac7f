// Purchase total in exchange currency, by one raw SQL sum.
#include "bodies.h"
#include "common/host.h"
#include "common/sql.h"

namespace mc::compra_property {

// _get_total_mc(request): the database sums the lines; always two places.
Ref get_total_mc(PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref row = fetch_row(request, S().sql_compra_total_mc);
    if (!row) raise_unbound("row");
    if (!truth(item0(row))) return zero();
    Ref dec = S().int2.copy();
    Ref total = decimal_of_lazy([&] { return item0(row); });
    return round(total, dec);
}

}  // namespace mc::compra_property
