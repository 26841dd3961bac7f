// Sale totals: line and credit-note totals, the exchange-currency total, totals after discount.
#include "bodies.h"
#include "common/host.h"
#include "common/sql.h"
#include "common/handling.h"

namespace mc::venta_property {

namespace {

// The total query: one SUM over the sale's lines, rounded to cents; 0 for NULL or zero.
Ref total_query(const Call &cx, Handle request, const Ref &statement) {
    Ref row = fetch_row(cx, request, statement);
    // A missing row raises an unbound error for "row", whereas a row holding NULL goes on to the
    // check below and yields zero.
    if (!row) raise_unbound("row");
    // NULL and zero are both falsy, so round never receives None.
    if (!truth(item0(cx, row))) return zero(cx);
    return round(cx, item0(cx, row), cx->int2);
}

// decimal.Decimal(request.<total>) - decimal.Decimal(request.<discount>), rounded to cents.
Ref total_less_discount(const Call &cx, Handle request, const Name &total, const Name &discount) {
    // Both operands become Decimal before the subtraction, and rounding happens once, on the
    // difference: 100.00 less 12.50 gives 87.50. Nothing clamps the result, so a discount larger
    // than the total comes out negative.
    Ref minuend = decimal_of_lazy(cx, [&] { return getattr(cx, request, total); });
    Ref subtrahend = decimal_of_lazy(cx, [&] { return getattr(cx, request, discount); });
    Ref total_cd_sin_ret = round(cx, sub(cx, minuend, subtrahend), cx->int2);
    return total_cd_sin_ret;
}

}  // namespace

Ref get_total(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    // A sale whose id is None has no stored lines to sum, so it returns zero before any query
    // runs.
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    return total_query(cx, request, cx->sql_total);
}

Ref get_total_nota(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    return total_query(cx, request, cx->sql_total_nota);
}

// _get_total_mc(request, Tipo_Pago, DetalleVenta)
Ref get_total_mc(const Call &cx, PyObject *const *a) {
    Handle request = a[0], Tipo_Pago = a[1], DetalleVenta = a[2];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    // Two decimals is the fallback, kept when the filter matches nothing or raises DoesNotExist.
    Ref dec = cx->int2.copy();
    try {
        Method filter = method(cx, getattr(cx, Tipo_Pago, cx->str_objects), cx->str_filter);
        Ref tp = call_kw(cx, filter, cx->kw_moneda_cambio, Py_True);
        // If several payment types match, only the first sets the precision, which then governs
        // both the line rounding and the final one.
        if (truth(tp)) dec = getattr(cx, item0(cx, tp), cx->str_decimales);
    } catch (PyErrorSet &) {
        // except Tipo_Pago.DoesNotExist: pass
        except_or_rethrow([&] { return getattr(cx, Tipo_Pago, cx->str_DoesNotExist); });
    }
    Ref lines = new_list();
    // This lookup sits outside the try, so errors from DetalleVenta reach the caller.
    Method filter = method(cx, getattr(cx, DetalleVenta, cx->str_objects), cx->str_filter);
    Ref it = iter(call_kw(cx, filter, cx->kw_venta_id, getattr(cx, request, cx->str_id)));
    while (Ref li = next(it)) append(lines, round(cx, getattr(cx, li, cx->str_subtotal_mc), dec));
    // The lines were rounded before being added, so the total agrees with the rounded lines: at
    // two decimals, three lines of 0.333 give 0.99, not 1.00.
    Ref t_mc = sum(cx, lines);
    return round(cx, decimal_of(cx, t_mc), dec);
}

Ref get_total_desc(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    // The total is read through the request's own attribute, so this function issues no statement
    // directly.
    return total_less_discount(cx, request, cx->str_total_sd, cx->str_desc);
}

Ref get_total_desc_nota(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return zero(cx);
    // Same calculation as for the sale, but with the credit note's own total and discount; the two
    // pairs must not be mixed.
    return total_less_discount(cx, request, cx->str_total_sd_nota, cx->str_desc_nota);
}

}  // namespace mc::venta_property
