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
bool guards_pass(Handle request, const Name &total) {
    if (!ne_none(getattr(request, S().str_id))) return false;
    return truth(getattr(request, total));
}

// request.iva / 100 + 1, as the host's type makes it (a float for an int rate).
Ref rate_divisor(Handle request) {
    Ref share = truediv(getattr(request, S().str_iva), S().int100);
    return add(share, S().int1);
}

// The exempt lines' sum as fetched, row item 0 still to be read.
Ref exempt_row(Handle request, const Ref &statement) {
    Ref exento = fetch_row(request, statement);
    if (!exento) raise_unbound("exento");
    return exento;
}

enum class Divisor { as_is, converted };

// stt1 - sttexento + exento_, the sale's subtotal net of VAT.
Ref net_subtotal(Handle request, const Name &total, Divisor divisor, const Ref &statement) {
    Ref converted_total = decimal_of_lazy([&] { return getattr(request, total); });
    Ref total_divisor = divisor == Divisor::converted ? decimal_of_lazy([&] { return rate_divisor(request); })
                                                      : rate_divisor(request);
    Ref stt1 = truediv(converted_total, total_divisor);
    Ref exento_ = zero();
    Ref exento = exempt_row(request, statement);
    Ref sttexento;
    if (truth(item0(exento))) {
        exento_ = decimal_of_lazy([&] { return item0(exento); });
        // the exempt share keeps the host's divisor in every variant
        sttexento = truediv(exento_, rate_divisor(request));
    } else {
        sttexento = zero();
    }
    return add(sub(stt1, sttexento), exento_);
}

Ref float_cents(Handle x) { return round(to_float(x), S().int2); }

}  // namespace

Ref get_stotal_sd(PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(request, S().str_total_sd)) return zero();
    return float_cents(net_subtotal(request, S().str_total_sd, Divisor::as_is, S().sql_exento_sd));
}

Ref get_stotal_cd(PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(request, S().str_total_cd_sin_ret)) return zero();
    return float_cents(net_subtotal(request, S().str_total_cd_sin_ret, Divisor::converted, S().sql_exento_cd));
}

Ref get_stotal_base_imp(PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(request, S().str_total_cd_sin_ret)) return zero();
    Ref stt = net_subtotal(request, S().str_total_cd_sin_ret, Divisor::converted, S().sql_exento_cd);
    return float_cents(sub(stt, getattr(request, S().str_no_gravadas)));
}

Ref get_no_gravadas(PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(request, S().str_total_cd_sin_ret)) return zero();
    Ref exento_ = zero();
    Ref exento = exempt_row(request, S().sql_exento_cd);
    if (truth(item0(exento))) exento_ = decimal_of_lazy([&] { return item0(exento); });
    return round(exento_, S().int2);
}

Ref get_iva(PyObject *const *a) {
    Handle request = a[0];
    if (!guards_pass(request, S().str_total_cd_sin_ret)) return zero();
    Ref stt = net_subtotal(request, S().str_total_cd_sin_ret, Divisor::converted, S().sql_exento_cd);
    Ref total = decimal_of_lazy([&] { return getattr(request, S().str_total_cd_sin_ret); });
    Ref iv = sub(total, stt);
    return round(iv, S().int2);
}

}  // namespace mc::venta_property
