// The method table, in class order and, within a class, in namespace order.
#include "module/methods.h"

#include "bodies.h"

namespace mc {

namespace vp = venta_property;
namespace cp = compra_property;
namespace kp = cliente_property;

// The rows of methods carry these same four strings in cls and follow the same order, so a class
// that is renamed, moved or added here needs its rows changed to match. The bodies sit in C++
// namespaces of the same names, three of them shortened by the aliases above.
const char *const class_names[] = {"venta_func", "venta_property", "compra_property", "cliente_property"};
// Written by hand, unlike method_count, and nothing ties it to the array. With a fifth name and
// the count left at 4, a loop up to class_count would stop before the new class; a count above the
// number of names would read past the end.
const int class_count = 4;

// These paths fill the file field, which names the source in tracebacks, and the compiler does not
// check them against where a body is defined. Moving a body to another file therefore means
// changing its row too. The sale's _get_resta_f, for instance, takes SALE_BALANCE_TEXT, while
// _get_resta and _get_resta_mc take SALE_BALANCES.
#define SALE_TOTALS "src/sale/totals.cpp"
#define SALE_EXEMPT "src/sale/exempt.cpp"
#define SALE_TAX "src/sale/tax.cpp"
#define SALE_PAYMENTS "src/sale/payments.cpp"
#define SALE_BALANCES "src/sale/balances.cpp"
#define SALE_BALANCE_TEXT "src/sale/balance_text.cpp"
#define PURCHASE_TOTAL "src/purchase/total_mc.cpp"
#define PURCHASE_PAYMENTS "src/purchase/payments.cpp"
#define PURCHASE_BALANCES "src/purchase/balances.cpp"
#define CLIENT_CONSUMPTION "src/client/consumption.cpp"
#define CLIENT_DEBT "src/client/debt.cpp"

// Bodies read their arguments by position, so params must list them in the order the body indexes
// a[]. The purchase _get_resta finds Empresa in a[1], but _get_resta_f has Conf there and Empresa
// in a[2]; swapping two names would still compile and hand the body the wrong objects. nparams
// must equal the names given, as unfilled slots of params are null. The keyword flag is true
// exactly in the rows with more than one parameter. A name alone does not identify a row:
// _get_pagado occurs under both venta_property and compra_property.
const MethodDef methods[] = {
    {"venta_func", "_mm", 2, {"request", "Venta"}, "v", true, venta_func::mm, "src/sale/replacement.cpp"},

    {"venta_property", "_get_total", 1, {"request"}, "cursor row", false, vp::get_total, SALE_TOTALS},
    {"venta_property", "_get_total_nota", 1, {"request"}, "cursor row", false, vp::get_total_nota, SALE_TOTALS},
    {"venta_property", "_get_total_mc", 3, {"request", "Tipo_Pago", "DetalleVenta"}, "dec tp t_mc li", true,
     vp::get_total_mc, SALE_TOTALS},
    {"venta_property", "_get_exento", 1, {"request"}, "cursor exento sttexento", false, vp::get_exento, SALE_EXEMPT},
    {"venta_property", "_get_exento_fact", 2, {"request", "Venta"}, "v sttexento", true, vp::get_exento_fact, SALE_EXEMPT},
    {"venta_property", "_get_exento_fact_mc", 2, {"request", "Venta"}, "v sttexento", true, vp::get_exento_fact_mc,
     SALE_EXEMPT},
    {"venta_property", "_get_total_desc", 1, {"request"}, "total_cd_sin_ret", false, vp::get_total_desc,
     SALE_TOTALS},
    {"venta_property", "_get_total_desc_nota", 1, {"request"}, "total_cd_sin_ret", false,
     vp::get_total_desc_nota, SALE_TOTALS},
    {"venta_property", "_get_stotal_sd", 1, {"request"}, "stt1 exento_ cursor1 exento sttexento stt", false,
     vp::get_stotal_sd, SALE_TAX},
    {"venta_property", "_get_stotal_cd", 1, {"request"}, "stt1 exento_ cursor1 exento sttexento stt", false,
     vp::get_stotal_cd, SALE_TAX},
    {"venta_property", "_get_stotal_base_imp", 1, {"request"}, "stt1 exento_ cursor1 exento sttexento stt",
     false, vp::get_stotal_base_imp, SALE_TAX},
    {"venta_property", "_get_no_gravadas", 1, {"request"}, "exento_ cursor1 exento ext", false, vp::get_no_gravadas,
     SALE_TAX},
    {"venta_property", "_get_iva", 1, {"request"}, "stt1 exento_ cursor1 exento sttexento stt iv", false,
     vp::get_iva, SALE_TAX},
    {"venta_property", "_get_resta", 4, {"request", "Conf", "Empresa", "DetallePago"},
     "emp vc vcamb resta_vc resta cancelado suma_p", true, vp::get_resta, SALE_BALANCES},
    {"venta_property", "_get_resta_mc", 4, {"request", "Conf", "Empresa", "DetallePago"},
     "emp dec vc vcamb resta_vc resta_", true, vp::get_resta_mc, SALE_BALANCES},
    {"venta_property", "_get_resta_f", 4, {"request", "Conf", "Empresa", "DetallePago"},
     "emp dec vc vcamb resta_vc resta_ cancelado suma_p", true, vp::get_resta_f, SALE_BALANCE_TEXT},
    {"venta_property", "_get_pagado", 2, {"request", "DetallePago"}, "cancelado suma_p pagado", true, vp::get_pagado,
     SALE_PAYMENTS},
    {"venta_property", "_get_pagado_mc", 2, {"request", "DetallePago"}, "cancelado suma_p suma_variante pagado",
     true, vp::get_pagado_mc, SALE_PAYMENTS},
    {"venta_property", "_get_pagado_exacto_mc", 2, {"request", "DetallePago"}, "pagado pagado_exacto li", true,
     vp::get_pagado_exacto_mc, SALE_PAYMENTS},

    {"compra_property", "_get_total_mc", 1, {"request"}, "cursor row dec", false, cp::get_total_mc, PURCHASE_TOTAL},
    {"compra_property", "_get_pagado", 2, {"request", "DetallePagoCompra"}, "cancelado suma_p pagado", true,
     cp::get_pagado, PURCHASE_PAYMENTS},
    {"compra_property", "_get_pagado_mc", 2, {"request", "DetallePagoCompra"}, "cancelado suma_p pagado", true,
     cp::get_pagado_mc, PURCHASE_PAYMENTS},
    {"compra_property", "_get_resta", 3, {"request", "Empresa", "DetallePagoCompra"}, "emp resta_vc resta",
     true, cp::get_resta, PURCHASE_BALANCES},
    {"compra_property", "_get_resta_f", 4, {"request", "Conf", "Empresa", "DetallePagoCompra"},
     "emp resta_vc resta_", true, cp::get_resta_f, PURCHASE_BALANCES},

    {"cliente_property", "_get_ncompras", 2, {"request", "Venta"}, "c", true, kp::get_ncompras, CLIENT_CONSUMPTION},
    {"cliente_property", "_get_consumos_local", 2, {"request", "Venta"}, "c li", true, kp::get_consumos_local,
     CLIENT_CONSUMPTION},
    {"cliente_property", "_get_consumos_mc", 2, {"request", "Venta"}, "c li", true, kp::get_consumos_mc, CLIENT_CONSUMPTION},
    {"cliente_property", "_get_consumos", 4, {"request", "Cliente", "Empresa", "Conf"}, "emp c", true, kp::get_consumos,
     CLIENT_CONSUMPTION},
    {"cliente_property", "_get_deuda", 2, {"request", "Venta"}, "c li", true, kp::get_deuda, CLIENT_DEBT},
    {"cliente_property", "_get_deuda_mc", 2, {"request", "Venta"}, "c li", true, kp::get_deuda_mc, CLIENT_DEBT},
    {"cliente_property", "_get_por_cancelar", 4, {"request", "Cliente", "Empresa", "Conf"}, "emp c", true,
     kp::get_por_cancelar, CLIENT_DEBT},
};

// Taken from the array itself, so adding a row needs no second edit; the 32 rows give 32. It has
// to be computed here, because the header declares methods without a size and sizeof cannot be
// applied to it there.
const int method_count = static_cast<int>(sizeof(methods) / sizeof(methods[0]));

}  // namespace mc
