// Sale tax bases and VAT: subtotals net of VAT, taxable base, non-taxed amount, VAT.
//
// The total is VAT-inclusive for the taxable lines and at face value for the exempt
// ones: net = T/(r/100+1) - E/(r/100+1) + E.
#include "bodies.h"
#include "common/host.h"
#include "common/sql.h"

namespace mc::venta_property {

namespace {

// request.id != None, then request.<total> is true; no query runs otherwise.
bool guards_pass(const Call &cx, Handle request, const Name &total) {
    if (!ne_none(cx, getattr(cx, request, cx->str_id))) return false;
    return truth(getattr(cx, request, total));
}

// request.iva / 100 + 1, as the host's type makes it (a float for an int rate).
Ref rate_divisor(const Call &cx, Handle request) {
    Ref share = truediv(cx, getattr(cx, request, cx->str_iva), cx->int100);
    return add(cx, share, cx->int1);
}

// The exempt lines' sum as fetched, row item 0 still to be read.
Ref exempt_row(const Call &cx, Handle request, const Ref &statement) {
    Ref exento = fetch_row(cx, request, statement);
    if (!exento) raise_unbound("exento");
    return exento;
}

enum class Divisor { as_is, converted };

// stt1 - sttexento + exento_, the sale's subtotal net of VAT.
Ref net_subtotal(const Call &cx, Handle request, const Name &total, Divisor divisor, const Ref &statement) {
    Ref converted_total = decimal_of_lazy(cx, [&] { return getattr(cx, request, total); });
    Ref total_divisor = divisor == Divisor::converted ? decimal_of_lazy(cx, [&] { return rate_divisor(cx, request); })
                                                      : rate_divisor(cx, request);
    Ref stt1 = truediv(cx, converted_total, total_divisor);
    Ref exento_ = zero(cx);
    Ref exento = exempt_row(cx, request, statement);
    Ref sttexento;
    if (truth(item0(cx, exento))) {
        exento_ = decimal_of_lazy(cx, [&] { return item0(cx, exento); });
        // the exempt share keeps the host's divisor in every variant
        sttexento = truediv(cx, exento_, rate_divisor(cx, request));
    } else {
        sttexento = zero(cx);
    }
    return add(cx, sub(cx, stt1, sttexento), exento_);
}

Ref float_cents(const Call &cx, Handle x) { return round(cx, to_float(cx, x), cx->int2); }

}  // namespace

Ref get_stotal_sd(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(cx, request, cx->str_total_sd)) return zero(cx);
    return float_cents(cx, net_subtotal(cx, request, cx->str_total_sd, Divisor::as_is, cx->sql_exento_sd));
}

Ref get_stotal_cd(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(cx, request, cx->str_total_cd_sin_ret)) return zero(cx);
    return float_cents(cx, net_subtotal(cx, request, cx->str_total_cd_sin_ret, Divisor::converted, cx->sql_exento_cd));
}

Ref get_stotal_base_imp(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(cx, request, cx->str_total_cd_sin_ret)) return zero(cx);
    Ref stt = net_subtotal(cx, request, cx->str_total_cd_sin_ret, Divisor::converted, cx->sql_exento_cd);
    return float_cents(cx, sub(cx, stt, getattr(cx, request, cx->str_no_gravadas)));
}

Ref get_no_gravadas(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(cx, request, cx->str_total_cd_sin_ret)) return zero(cx);
    Ref exento_ = zero(cx);
    Ref exento = exempt_row(cx, request, cx->sql_exento_cd);
    if (truth(item0(cx, exento))) exento_ = decimal_of_lazy(cx, [&] { return item0(cx, exento); });
    return round(cx, exento_, cx->int2);
}

Ref get_iva(const Call &cx, PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(cx, request, cx->str_total_cd_sin_ret)) return zero(cx);
    Ref stt = net_subtotal(cx, request, cx->str_total_cd_sin_ret, Divisor::converted, cx->sql_exento_cd);
    Ref total = decimal_of_lazy(cx, [&] { return getattr(cx, request, cx->str_total_cd_sin_ret); });
    Ref iv = sub(cx, total, stt);
    return round(cx, iv, cx->int2);
}

}  // namespace mc::venta_property
