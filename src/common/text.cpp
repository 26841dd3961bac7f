// The one rendering of amount texts that every display text uses.
#include "common/text.h"

#include "common/compat.h"

#include <cstring>

namespace mc::text {

Ref symbol(const Call &cx, Handle Conf) { return call(cx, method(cx, Conf, cx->str_simbol), cx->empty); }

Ref integer_part(const Call &cx, Handle x) {
    Ref intcomma = global(cx, cx->str_intcomma);
    Ref whole = to_int(x);
    return call(cx, intcomma, whole);
}

Ref decimal_part(const Call &cx, Handle x) {
    Ref shown = mod(cx->fmt_decimals, x);
    // The format gives an exact str, whose last two characters are taken as [-2:] takes them.
    if (PyUnicode_CheckExact(shown.get())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(shown.get());
        return Ref::steal(PyUnicode_Substring(shown.get(), n > 2 ? n - 2 : 0, n));
    }
    return getitem(shown, cx->last_two);
}

Ref exchange_part(const Call &cx, Handle emp, Handle y) {
    Ref label = getattr(cx, emp, cx->str_moneda_cambio);
    Ref shown = to_str(cx, y);
    return add(label, shown);
}

namespace {

// The parts, each a str, joined into one new str as str.join makes it: the length and
// the widest character counted first, then each part copied in.
Ref concat(PyObject *const *parts, int n) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (int i = 0; i < n; i++) {
        PyObject *p = parts[i];
#if PY_VERSION_HEX < 0x030C0000
        // A str made through the old wide-character API has its characters laid out on
        // first use.
        if (!PyUnicode_IS_READY(p) && PyUnicode_GetLength(p) < 0) raise_pending();
#endif
        length += PyUnicode_GET_LENGTH(p);
        const Py_UCS4 c = PyUnicode_MAX_CHAR_VALUE(p);
        if (c > widest) widest = c;
    }
    Ref text = Ref::steal(PyUnicode_New(length, widest));
    const int kind = PyUnicode_KIND(text.get());
    char *out = static_cast<char *>(PyUnicode_DATA(text.get()));
    Py_ssize_t at = 0;
    for (int i = 0; i < n; i++) {
        PyObject *p = parts[i];
        const Py_ssize_t len = PyUnicode_GET_LENGTH(p);
        if (static_cast<int>(PyUnicode_KIND(p)) == kind)
            std::memcpy(out + at * kind, PyUnicode_DATA(p), static_cast<std::size_t>(len) * kind);
        else if (PyUnicode_CopyCharacters(text.get(), at, p, 0, len) < 0)
            raise_pending();
        at += len;
    }
    return text;
}

// symbol + fmt % fields for the two formats, which hold only %s fields: each field's
// str() in order, as % takes them, then the text built in one go (with the symbol
// when it is a str itself, as + would join them).
Ref fields_text(const Call &cx, Handle symbol, const Ref &fmt, PyObject *const *fields, int n) {
    Ref shown[3];
    for (int i = 0; i < n; i++) shown[i] = to_str(cx, fields[i]);
    PyObject *parts[7];
    int k = 0;
    const bool str_symbol = PyUnicode_CheckExact(symbol.ptr());
    if (str_symbol) parts[k++] = symbol.ptr();
    parts[k++] = shown[0].get();
    parts[k++] = cx->comma.get();
    parts[k++] = shown[1].get();
    if (fmt.get() == cx->fmt_three.get()) {
        parts[k++] = cx->open_paren.get();
        parts[k++] = shown[2].get();
        parts[k++] = cx->close_paren.get();
    }
    Ref text = concat(parts, k);
    if (str_symbol) return text;
    return add(symbol, text);
}

}  // namespace

Ref join(const Call &cx, Handle symbol, const Ref &fmt, Handle a, Handle b) {
    if (fmt.get() == cx->fmt_two.get()) {
        PyObject *fields[] = {a.ptr(), b.ptr()};
        return fields_text(cx, symbol, fmt, fields, 2);
    }
    Ref fields = Ref::steal(PyTuple_Pack(2, a.ptr(), b.ptr()));
    return add(symbol, mod(fmt, fields));
}

Ref join(const Call &cx, Handle symbol, const Ref &fmt, Handle a, Handle b, Handle c) {
    if (fmt.get() == cx->fmt_three.get()) {
        PyObject *fields[] = {a.ptr(), b.ptr(), c.ptr()};
        return fields_text(cx, symbol, fmt, fields, 3);
    }
    Ref fields = Ref::steal(PyTuple_Pack(3, a.ptr(), b.ptr(), c.ptr()));
    return add(symbol, mod(fmt, fields));
}

bool negative_zero(const Call &cx, Handle x) {
    if (!compare(cx, x, cx->int0, Py_LT)) return false;
    return compare(cx, to_int(x), cx->int0, Py_EQ);
}

Ref negative_zero_form(const Call &cx, Handle Conf, Handle x) {
    Ref sym = symbol(cx, Conf);
    Ref decimals = decimal_part(cx, x);
    return join(cx, sym, cx->fmt_two, cx->minus_zero, decimals);
}

Ref two_field_form(const Call &cx, Handle Conf, Handle x) {
    Ref sym = symbol(cx, Conf);
    Ref whole = integer_part(cx, x);
    Ref decimals = decimal_part(cx, x);
    return join(cx, sym, cx->fmt_two, whole, decimals);
}

Ref three_field_form(const Call &cx, Handle Conf, Handle x, Handle emp, Handle y) {
    Ref sym = symbol(cx, Conf);
    Ref whole = integer_part(cx, x);
    Ref decimals = decimal_part(cx, x);
    Ref exchange = exchange_part(cx, emp, y);
    return join(cx, sym, cx->fmt_three, whole, decimals, exchange);
}

Ref zero_exchange(const Call &cx) { return cx->zero_exchange.copy(); }

}  // namespace mc::text
