// Amount texts: the currency symbol, the grouped integer part, a decimal comma,
// two decimals and, where the company wants it, the exchange amount in parentheses.
#pragma once

#include "common/host.h"

namespace mc::text {

// Conf.simbol("")
Ref symbol(const Call &cx, Handle Conf);
// intcomma(int(x)): intcomma looked up first, then int(x).
Ref integer_part(const Call &cx, Handle x);
// ("%0.2f" % x)[-2:]
Ref decimal_part(const Call &cx, Handle x);
// emp.moneda_cambio + str(y)
Ref exchange_part(const Call &cx, Handle emp, Handle y);
// symbol + fmt % (fields...)
Ref join(const Call &cx, Handle symbol, const Ref &fmt, Handle a, Handle b);
Ref join(const Call &cx, Handle symbol, const Ref &fmt, Handle a, Handle b, Handle c);

// x < 0 and int(x) == 0: a negative amount above -1, whose integer part would lose its sign.
bool negative_zero(const Call &cx, Handle x);

// The three forms, each evaluated in its written order when it is returned.
Ref negative_zero_form(const Call &cx, Handle Conf, Handle x);
Ref two_field_form(const Call &cx, Handle Conf, Handle x);
Ref three_field_form(const Call &cx, Handle Conf, Handle x, Handle emp, Handle y);

// "0,00": the exchange value shown for a settled balance where the debt is held in the exchange currency.
Ref zero_exchange(const Call &cx);

// The balance text of a local balance x: the negative-zero form, else the three-field form when
// emp.<show_exchange> is true, else the two-field form. exchange_value() works out y only when
// the three-field form is built, after the switch has been read.
template <class F>
Ref balance_text(const Call &cx, Handle Conf, Handle x, Handle emp, const Name &show_exchange, F &&exchange_value) {
    if (negative_zero(cx, x)) return negative_zero_form(cx, Conf, x);
    if (truth(getattr(cx, emp, show_exchange))) {
        Ref y = exchange_value();
        return three_field_form(cx, Conf, x, emp, y);
    }
    return two_field_form(cx, Conf, x);
}

}  // namespace mc::text
