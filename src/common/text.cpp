// The one rendering of amount texts that every display text uses.
#include "common/text.h"

#include "common/compat.h"

namespace mc::text {

Ref symbol(Handle Conf) { return call(method(Conf, S().str_simbol), S().empty); }

Ref integer_part(Handle x) {
    Ref intcomma = global(S().str_intcomma);
    Ref whole = to_int(x);
    return call(intcomma, whole);
}

Ref decimal_part(Handle x) {
    Ref shown = mod(S().fmt_decimals, x);
    // The format gives an exact str, whose last two characters are taken as [-2:] takes them.
    if (PyUnicode_CheckExact(shown.get())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(shown.get());
        return Ref::steal(PyUnicode_Substring(shown.get(), n > 2 ? n - 2 : 0, n));
    }
    return getitem(shown, S().last_two);
}

Ref exchange_part(Handle emp, Handle y) {
    Ref label = getattr(emp, S().str_moneda_cambio);
    Ref shown = to_str(y);
    return add(label, shown);
}

namespace {

// symbol + fmt % fields for the two formats, which hold only %s fields: each field's
// str() in order, as % takes them, then the text built in one go (with the symbol
// when it is a str itself, as + would join them).
Ref fields_text(Handle symbol, const Ref &fmt, PyObject *const *fields, int n) {
    Ref shown[3];
    for (int i = 0; i < n; i++) shown[i] = to_str(fields[i]);
    PyObject *parts[7];
    int k = 0;
    const bool str_symbol = PyUnicode_CheckExact(symbol.ptr());
    if (str_symbol) parts[k++] = symbol.ptr();
    parts[k++] = shown[0].get();
    parts[k++] = S().comma.get();
    parts[k++] = shown[1].get();
    if (fmt.get() == S().fmt_three.get()) {
        parts[k++] = S().open_paren.get();
        parts[k++] = shown[2].get();
        parts[k++] = S().close_paren.get();
    }
    Ref text = Ref::steal(_PyUnicode_JoinArray(S().empty.get(), parts, k));
    if (str_symbol) return text;
    return add(symbol, text);
}

}  // namespace

Ref join(Handle symbol, const Ref &fmt, Handle a, Handle b) {
    if (fmt.get() == S().fmt_two.get()) {
        PyObject *fields[] = {a.ptr(), b.ptr()};
        return fields_text(symbol, fmt, fields, 2);
    }
    Ref fields = Ref::steal(PyTuple_Pack(2, a.ptr(), b.ptr()));
    return add(symbol, mod(fmt, fields));
}

Ref join(Handle symbol, const Ref &fmt, Handle a, Handle b, Handle c) {
    if (fmt.get() == S().fmt_three.get()) {
        PyObject *fields[] = {a.ptr(), b.ptr(), c.ptr()};
        return fields_text(symbol, fmt, fields, 3);
    }
    Ref fields = Ref::steal(PyTuple_Pack(3, a.ptr(), b.ptr(), c.ptr()));
    return add(symbol, mod(fmt, fields));
}

bool negative_zero(Handle x) {
    if (!compare(x, S().int0, Py_LT)) return false;
    return compare(to_int(x), S().int0, Py_EQ);
}

Ref negative_zero_form(Handle Conf, Handle x) {
    Ref sym = symbol(Conf);
    Ref decimals = decimal_part(x);
    return join(sym, S().fmt_two, S().minus_zero, decimals);
}

Ref two_field_form(Handle Conf, Handle x) {
    Ref sym = symbol(Conf);
    Ref whole = integer_part(x);
    Ref decimals = decimal_part(x);
    return join(sym, S().fmt_two, whole, decimals);
}

Ref three_field_form(Handle Conf, Handle x, Handle emp, Handle y) {
    Ref sym = symbol(Conf);
    Ref whole = integer_part(x);
    Ref decimals = decimal_part(x);
    Ref exchange = exchange_part(emp, y);
    return join(sym, S().fmt_three, whole, decimals, exchange);
}

Ref zero_exchange() { return S().zero_exchange.copy(); }

}  // namespace mc::text
