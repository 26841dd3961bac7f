// Sale totals: line and credit-note totals, the exchange-currency total, totals after discount.
#include "bodies.h"
#include "common/host.h"
#include "common/sql.h"
#include "common/handling.h"

namespace mc::venta_property {

namespace {

// The total query: one SUM over the sale's lines, rounded to cents; 0 for NULL or zero.
Ref total_query(Handle request, const Ref &statement) {
    Ref row = fetch_row(request, statement);
    if (!row) raise_unbound("row");
    if (!truth(item0(row))) return zero();
    return round(item0(row), S().int2);
}

// decimal.Decimal(request.<total>) - decimal.Decimal(request.<discount>), rounded to cents.
Ref total_less_discount(Handle request, const Name &total, const Name &discount) {
    Ref minuend = decimal_of_lazy([&] { return getattr(request, total); });
    Ref subtrahend = decimal_of_lazy([&] { return getattr(request, discount); });
    Ref total_cd_sin_ret = round(sub(minuend, subtrahend), S().int2);
    return total_cd_sin_ret;
}

}  // namespace

Ref get_total(PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    return total_query(request, S().sql_total);
}

Ref get_total_nota(PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    return total_query(request, S().sql_total_nota);
}

// _get_total_mc(request, Tipo_Pago, DetalleVenta)
Ref get_total_mc(PyObject *const *a) {
    Handle request = a[0], Tipo_Pago = a[1], DetalleVenta = a[2];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    Ref dec = S().int2.copy();
    try {
        Method filter = method(getattr(Tipo_Pago, S().str_objects), S().str_filter);
        Ref tp = call_kw(filter, S().kw_moneda_cambio, Py_True);
        if (truth(tp)) dec = getattr(item0(tp), S().str_decimales);
    } catch (PyErrorSet &) {
        // except Tipo_Pago.DoesNotExist: pass
        except_or_rethrow([&] { return getattr(Tipo_Pago, S().str_DoesNotExist); });
    }
    Ref lines = new_list();
    Method filter = method(getattr(DetalleVenta, S().str_objects), S().str_filter);
    Ref it = iter(call_kw(filter, S().kw_venta_id, getattr(request, S().str_id)));
    while (Ref li = next(it)) append(lines, round(getattr(li, S().str_subtotal_mc), dec));
    Ref t_mc = sum(lines);
    return round(decimal_of(t_mc), dec);
}

Ref get_total_desc(PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    return total_less_discount(request, S().str_total_sd, S().str_desc);
}

Ref get_total_desc_nota(PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(getattr(request, S().str_id))) return zero();
    return total_less_discount(request, S().str_total_sd_nota, S().str_desc_nota);
}

}  // namespace mc::venta_property
