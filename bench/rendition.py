"""The 32 figures as plain Python, step by step as models_control computes them.

For the benchmark only: scripts/bench times this file as it is and compiled
with Cython against the module, on the same host objects, after checking
that all three give the same results. Nothing in the package or the tests
imports it.

It keeps the module's behaviour where that differs from the obvious Python:
the raw queries bind the key as a parameter, `round` and `sum` are the
built-ins captured at import, `decimal.Decimal` is looked up through the
module global at every use, and every attribute is read again at each use.
"""

import builtins

from django.db import models
from django.db.models import Count, Sum, F, Max, Func, Q
import locale
from django.contrib.humanize.templatetags.humanize import intcomma
from django.db import connection
from django.utils import timezone
import datetime
from datetime import timedelta
from django.conf import settings
import decimal

# Captured once: rebinding builtins.round or builtins.sum later changes nothing.
round = builtins.round
sum = builtins.sum


class venta_func:
    def _mm(request, Venta):
        if request.id != None:
            if request.factura != None:
                v = Venta.objects.filter(factura_anulada=request.factura)
                if v:
                    return 1
            if request.nota_entrega != None:
                v = Venta.objects.filter(factura_anulada=request.nota_entrega)
                if v:
                    return 1
            return 0
        return 0


class venta_property:
    def _get_total(request):
        if request.id != None:
            with connection.cursor() as cursor:
                cursor.execute(
                    "SELECT SUM(precio*cantidad) FROM inventarios_detalleventa where venta_id = %s",
                    [request.id],
                )
                row = cursor.fetchone()
            if row[0]:
                return round(row[0], 2)
            return 0
        return 0

    def _get_total_nota(request):
        if request.id != None:
            with connection.cursor() as cursor:
                cursor.execute(
                    "SELECT SUM(precio*cantidad_nota) FROM inventarios_detalleventa where venta_id = %s",
                    [request.id],
                )
                row = cursor.fetchone()
            if row[0]:
                return round(row[0], 2)
            return 0
        return 0

    def _get_total_mc(request, Tipo_Pago, DetalleVenta):
        if request.id != None:
            dec = 2
            try:
                tp = Tipo_Pago.objects.filter(moneda_cambio=True)
                if tp:
                    dec = tp[0].decimales
            except Tipo_Pago.DoesNotExist:
                pass
            t_mc = sum([round(li.subtotal_mc, dec) for li in DetalleVenta.objects.filter(venta_id=request.id)])
            return round(decimal.Decimal(t_mc), dec)
        return 0

    def _get_exento(request):
        if request.id != None:
            with connection.cursor() as cursor:
                cursor.execute(
                    "SELECT SUM((precio*cantidad)-descuento) FROM inventarios_detalleventa"
                    " where exento_iva and venta_id = %s",
                    [request.id],
                )
                exento = cursor.fetchone()
            if exento[0]:
                # the nearest float of the sum is rounded, not the sum itself
                sttexento = round(float(exento[0]), 2)
            else:
                sttexento = 0
            return sttexento
        return 0

    def _get_exento_fact(request, Venta):
        if request.id != None:
            v = Venta.objects.filter(id=request.id)
            sttexento = v[0].st_cd_fact - float(v[0].subtotal_base_imp)
            return sttexento
        return 0

    def _get_exento_fact_mc(request, Venta):
        if request.id != None:
            v = Venta.objects.filter(id=request.id)
            sttexento = v[0].st_cd_fact_mc - v[0].subtotal_base_imp_mc
            return sttexento
        return 0

    def _get_total_desc(request):
        if request.id != None:
            total_cd_sin_ret = round(decimal.Decimal(request.total_sd) - decimal.Decimal(request.desc), 2)
            return total_cd_sin_ret
        return 0

    def _get_total_desc_nota(request):
        if request.id != None:
            total_cd_sin_ret = round(decimal.Decimal(request.total_sd_nota) - decimal.Decimal(request.desc_nota), 2)
            return total_cd_sin_ret
        return 0

    def _get_stotal_sd(request):
        if request.id != None:
            if request.total_sd:
                stt1 = decimal.Decimal(request.total_sd) / (request.iva / 100 + 1)
                exento_ = 0
                with connection.cursor() as cursor1:
                    cursor1.execute(
                        "SELECT SUM(precio*cantidad) FROM inventarios_detalleventa"
                        " where exento_iva and venta_id = %s",
                        [request.id],
                    )
                    exento = cursor1.fetchone()
                if exento[0]:
                    exento_ = decimal.Decimal(exento[0])
                    sttexento = exento_ / (request.iva / 100 + 1)
                else:
                    sttexento = 0
                return round(float(stt1 - sttexento + exento_), 2)
            return 0
        return 0

    def _get_stotal_cd(request):
        if request.id != None:
            if request.total_cd_sin_ret:
                stt1 = decimal.Decimal(request.total_cd_sin_ret) / decimal.Decimal(request.iva / 100 + 1)
                exento_ = 0
                with connection.cursor() as cursor1:
                    cursor1.execute(
                        "SELECT SUM((precio*cantidad)-descuento) FROM inventarios_detalleventa"
                        " where exento_iva and venta_id = %s",
                        [request.id],
                    )
                    exento = cursor1.fetchone()
                if exento[0]:
                    exento_ = decimal.Decimal(exento[0])
                    sttexento = exento_ / (request.iva / 100 + 1)
                else:
                    sttexento = 0
                return round(float(stt1 - sttexento + exento_), 2)
            return 0
        return 0

    def _get_stotal_base_imp(request):
        if request.id != None:
            if request.total_cd_sin_ret:
                stt1 = decimal.Decimal(request.total_cd_sin_ret) / decimal.Decimal(request.iva / 100 + 1)
                exento_ = 0
                with connection.cursor() as cursor1:
                    cursor1.execute(
                        "SELECT SUM((precio*cantidad)-descuento) FROM inventarios_detalleventa"
                        " where exento_iva and venta_id = %s",
                        [request.id],
                    )
                    exento = cursor1.fetchone()
                if exento[0]:
                    exento_ = decimal.Decimal(exento[0])
                    sttexento = exento_ / (request.iva / 100 + 1)
                else:
                    sttexento = 0
                return round(float(stt1 - sttexento + exento_ - request.no_gravadas), 2)
            return 0
        return 0

    def _get_no_gravadas(request):
        if request.id != None:
            if request.total_cd_sin_ret:
                exento_ = 0
                with connection.cursor() as cursor1:
                    cursor1.execute(
                        "SELECT SUM((precio*cantidad)-descuento) FROM inventarios_detalleventa"
                        " where exento_iva and venta_id = %s",
                        [request.id],
                    )
                    exento = cursor1.fetchone()
                if exento[0]:
                    exento_ = decimal.Decimal(exento[0])
                ext = round(exento_, 2)
                return ext
            return 0
        return 0

    def _get_iva(request):
        if request.id != None:
            if request.total_cd_sin_ret:
                stt1 = decimal.Decimal(request.total_cd_sin_ret) / decimal.Decimal(request.iva / 100 + 1)
                exento_ = 0
                with connection.cursor() as cursor1:
                    cursor1.execute(
                        "SELECT SUM((precio*cantidad)-descuento) FROM inventarios_detalleventa"
                        " where exento_iva and venta_id = %s",
                        [request.id],
                    )
                    exento = cursor1.fetchone()
                if exento[0]:
                    exento_ = decimal.Decimal(exento[0])
                    sttexento = exento_ / (request.iva / 100 + 1)
                else:
                    sttexento = 0
                stt = stt1 - sttexento + exento_
                iv = decimal.Decimal(request.total_cd_sin_ret) - stt
                return round(iv, 2)
            return 0
        return 0

    def _get_resta(request, Conf, Empresa, DetallePago):
        if request.id != None:
            emp = Empresa.objects.all()[0]
            vc = Conf.valor_cobro_mc("")
            vcamb = Conf.valor_cambio_mc("")
            if emp.ajustar_deuda:
                resta_vc = request.total_mc - request.pagado_mc
                resta = decimal.Decimal(round(resta_vc * emp.valor_cambiario, 2))
                if request.pagado_mc == 0 and vc == vcamb and emp.valor_cambiario == request.tasa:
                    resta = request.total_cd
            else:
                cancelado = DetallePago.objects.filter(venta_id=request.id).aggregate(suma_p=Sum("monto"))
                if cancelado["suma_p"] == None:
                    suma_p = 0
                else:
                    suma_p = cancelado["suma_p"]
                resta = decimal.Decimal(request.total_cd) - decimal.Decimal(suma_p)
            return round(resta, 2)
        return 0

    def _get_resta_mc(request, Conf, Empresa, DetallePago):
        if request.id != None:
            emp = Empresa.objects.all()[0]
            dec = Conf.decimales_mc("")
            vc = Conf.valor_cobro_mc("")
            vcamb = Conf.valor_cambio_mc("")
            if emp.ajustar_deuda:
                resta_vc = request.total_mc - request.pagado_mc
                resta_ = decimal.Decimal(round(resta_vc * emp.valor_cambiario, 2))
                if request.pagado_mc == 0 and vc == vcamb and emp.valor_cambiario == request.tasa:
                    resta_vc = request.total_mc
                    resta_ = request.total_cd
                else:
                    resta_vc = resta_ / vc
                if resta_ == 0.0:
                    resta_vc = 0.0
                else:
                    resta_vc = decimal.Decimal(resta_vc)
            else:
                resta_vc = request.total_mc - request.pagado_mc
                if request.pagado_mc == 0 and vc == vcamb:
                    resta_vc = request.total_mc
            resta_vc = round(decimal.Decimal(resta_vc), dec)
            return resta_vc
        return 0

    def _get_resta_f(request, Conf, Empresa, DetallePago):
        if request.id != None:
            emp = Empresa.objects.all()[0]
            dec = Conf.decimales_mc("")
            vc = Conf.valor_cobro_mc("")
            vcamb = Conf.valor_cambio_mc("")
            if emp.ajustar_deuda:
                resta_vc = request.total_mc - request.pagado_mc
                resta_ = decimal.Decimal(round(resta_vc * emp.valor_cambiario, 2))
                if request.pagado_mc == 0 and vc == vcamb and emp.valor_cambiario == request.tasa:
                    tasa_igual = True
                    resta_vc = request.total_mc
                    # rounded, so that the truncated integer part and the decimals agree
                    resta_ = round(request.total_cd, 2)
                else:
                    tasa_igual = False
                if resta_ < 0 and int(resta_) == 0:
                    return Conf.simbol("") + "%s,%s" % ("-0", ("%0.2f" % resta_)[-2:])
                if emp.monto_equivalente_venta:
                    if resta_ == 0.0:
                        resta_vc = "0,00"
                    else:
                        # divided only where the result is shown: a zero rate breaks no other text
                        if not tasa_igual:
                            resta_vc = resta_ / vc
                        resta_vc = decimal.Decimal(resta_vc)
                        resta_vc = round(decimal.Decimal(resta_vc), dec)
                    return Conf.simbol("") + "%s,%s (%s)" % (
                        intcomma(int(resta_)),
                        ("%0.2f" % resta_)[-2:],
                        emp.moneda_cambio + str(resta_vc),
                    )
                return Conf.simbol("") + "%s,%s" % (intcomma(int(resta_)), ("%0.2f" % resta_)[-2:])
            else:
                cancelado = DetallePago.objects.filter(venta_id=request.id).aggregate(suma_p=Sum("monto"))
                if cancelado["suma_p"] == None:
                    suma_p = 0
                else:
                    suma_p = cancelado["suma_p"]
                resta_ = round(decimal.Decimal(request.total_cd) - decimal.Decimal(suma_p), 2)
                if resta_ < 0 and int(resta_) == 0:
                    return Conf.simbol("") + "%s,%s" % ("-0", ("%0.2f" % resta_)[-2:])
                if emp.monto_equivalente_venta:
                    if emp.valor_cambiario > 0:
                        resta_vc = request.total_mc - request.pagado_mc
                        if request.pagado_mc == 0 and vc == vcamb:
                            resta_vc = request.total_mc
                    else:
                        resta_vc = 0
                    resta_vc = round(decimal.Decimal(resta_vc), dec)
                    return Conf.simbol("") + "%s,%s (%s)" % (
                        intcomma(int(resta_)),
                        ("%0.2f" % resta_)[-2:],
                        emp.moneda_cambio + str(resta_vc),
                    )
                return Conf.simbol("") + "%s,%s" % (intcomma(int(resta_)), ("%0.2f" % resta_)[-2:])
        return 0

    def _get_pagado(request, DetallePago):
        if request.id != None:
            cancelado = DetallePago.objects.filter(venta_id=request.id).aggregate(suma_p=Sum("monto"))
            if cancelado["suma_p"] == None:
                suma_p = 0
            else:
                suma_p = cancelado["suma_p"]
            pagado = round(decimal.Decimal(suma_p), 2)
            return pagado
        return 0

    def _get_pagado_mc(request, DetallePago):
        if request.id != None:
            cancelado = DetallePago.objects.filter(venta_id=request.id).aggregate(
                suma_p=Sum("monto_moneda_cambio"), suma_variante=Sum("pagovariante_mc")
            )
            if cancelado["suma_p"] == None:
                suma_p = 0
                suma_variante = 0
            else:
                suma_p = cancelado["suma_p"]
                # payments without any change handed back sum to NULL: nothing to subtract
                if cancelado["suma_variante"] == None:
                    suma_variante = 0
                else:
                    suma_variante = cancelado["suma_variante"]
            pagado = decimal.Decimal(suma_p) - decimal.Decimal(suma_variante)
            return pagado
        return 0

    def _get_pagado_exacto_mc(request, DetallePago):
        if request.id != None:
            pagado = sum([li.pagado_mc for li in DetallePago.objects.filter(venta_id=request.id)])
            pagado_exacto = decimal.Decimal(pagado)
            return pagado_exacto
        return 0


class compra_property:
    def _get_total_mc(request):
        if request.id != None:
            with connection.cursor() as cursor:
                cursor.execute(
                    "SELECT SUM(precio_moneda_cambio*cantidad) FROM inventarios_detallecompra where compra_id = %s",
                    [request.id],
                )
                row = cursor.fetchone()
            if row[0]:
                dec = 2
                return round(decimal.Decimal(row[0]), dec)
            return 0
        return 0

    def _get_pagado(request, DetallePagoCompra):
        if request.id != None:
            cancelado = DetallePagoCompra.objects.filter(compra_id=request.id).aggregate(suma_p=Sum("monto"))
            if cancelado["suma_p"] == None:
                suma_p = 0
            else:
                suma_p = cancelado["suma_p"]
            pagado = round(decimal.Decimal(suma_p), 2)
            return pagado
        return 0

    def _get_pagado_mc(request, DetallePagoCompra):
        if request.id != None:
            cancelado = DetallePagoCompra.objects.filter(compra_id=request.id).aggregate(
                suma_p=Sum("monto_moneda_cambio")
            )
            if cancelado["suma_p"] == None:
                suma_p = 0
            else:
                suma_p = cancelado["suma_p"]
            pagado = decimal.Decimal(suma_p)
            return pagado
        return 0

    def _get_resta(request, Empresa, DetallePagoCompra):
        if request.id != None:
            # unused, but an empty company table is an error here too
            emp = Empresa.objects.all()[0]
            if request.ajustar_deuda:
                resta_vc = request.total_mc - request.pagado_mc
                resta = 0
                if request.tasa_deuda > 0:
                    resta = resta_vc * request.tasa_deuda
            else:
                resta = decimal.Decimal(request.total_cd) - decimal.Decimal(request.pagado)
            return round(resta, 2)
        return 0

    def _get_resta_f(request, Conf, Empresa, DetallePagoCompra):
        if request.id != None:
            emp = Empresa.objects.all()[0]
            if request.ajustar_deuda:
                resta_vc = request.total_mc - request.pagado_mc
                resta_ = 0
                if request.tasa_deuda > 0:
                    resta_ = resta_vc * request.tasa_deuda
                resta_ = round(resta_, 2)
                if resta_ < 0 and int(resta_) == 0:
                    return Conf.simbol("") + "%s,%s" % ("-0", ("%0.2f" % resta_)[-2:])
                if emp.monto_equivalente_compra:
                    if resta_ == 0.0:
                        resta_vc = "0,00"
                    else:
                        resta_vc = decimal.Decimal(resta_vc)
                        resta_vc = round(decimal.Decimal(resta_vc), 2)
                    return Conf.simbol("") + "%s,%s (%s)" % (
                        intcomma(int(resta_)),
                        ("%0.2f" % resta_)[-2:],
                        emp.moneda_cambio + str(resta_vc),
                    )
                return Conf.simbol("") + "%s,%s" % (intcomma(int(resta_)), ("%0.2f" % resta_)[-2:])
            else:
                resta_ = round(decimal.Decimal(request.total_cd) - decimal.Decimal(request.pagado), 2)
                if resta_ < 0 and int(resta_) == 0:
                    return Conf.simbol("") + "%s,%s" % ("-0", ("%0.2f" % resta_)[-2:])
                # a second company row: the switch, the rate and the label all come from it
                emp = Empresa.objects.all()[0]
                if emp.monto_equivalente_compra:
                    if emp.valor_cambiario > 0:
                        resta_vc = resta_ / emp.valor_cambiario
                    else:
                        resta_vc = 0
                    resta_vc = round(decimal.Decimal(resta_vc), 2)
                    return Conf.simbol("") + "%s,%s (%s)" % (
                        intcomma(int(resta_)),
                        ("%0.2f" % resta_)[-2:],
                        emp.moneda_cambio + str(resta_vc),
                    )
                return Conf.simbol("") + "%s,%s" % (intcomma(int(resta_)), ("%0.2f" % resta_)[-2:])
        return 0


class cliente_property:
    def _get_ncompras(request, Venta):
        if request.cedula != None:
            c = Venta.objects.filter(
                ~Q(documento="Nota_Credito"), ~Q(documento="Devolucion"), cedula=request.cedula
            ).count()
            if c:
                return c
            return 0
        return 0

    def _get_consumos_local(request, Venta):
        if request.cedula != None:
            li = sum([c.total_cd for c in Venta.objects.filter(cedula=request.cedula)])
            if li:
                return li
            return 0
        return 0

    def _get_consumos_mc(request, Venta):
        if request.cedula != None:
            li = sum([c.total_mc for c in Venta.objects.filter(cedula=request.cedula)])
            if li:
                return li
            return 0
        return 0

    def _get_consumos(request, Cliente, Empresa, Conf):
        if request.cedula != None:
            emp = Empresa.objects.all()[0]
            if emp.precio_otra_moneda:
                simbolo = Conf.simbol("")
                # read once and rounded once, so the integer part and the decimals agree
                x = round(request.consumos_local, 2)
                if x < 0 and int(x) == 0:
                    entero = "-0"
                else:
                    entero = intcomma(int(x))
                c = simbolo + "%s,%s (%s)" % (entero, ("%0.2f" % x)[-2:], emp.moneda_cambio + str(request.consumos_mc))
            else:
                c = str(request.consumos_local)
            if c:
                return c
            return 0
        return 0

    def _get_deuda(request, Venta):
        if request.cedula != None:
            li = sum([c.deuda for c in Venta.objects.filter(cedula=request.cedula)])
            if li:
                return li
            return 0
        return 0

    def _get_deuda_mc(request, Venta):
        if request.cedula != None:
            li = sum([c.deuda_mc for c in Venta.objects.filter(cedula=request.cedula)])
            if li:
                return li
            return 0
        return 0

    def _get_por_cancelar(request, Cliente, Empresa, Conf):
        if request.cedula != None:
            emp = Empresa.objects.all()[0]
            if emp.precio_otra_moneda:
                simbolo = Conf.simbol("")
                x = round(request.deuda, 2)
                if x < 0 and int(x) == 0:
                    entero = "-0"
                else:
                    entero = intcomma(int(x))
                c = simbolo + "%s,%s (%s)" % (entero, ("%0.2f" % x)[-2:], emp.moneda_cambio + str(request.deuda_mc))
            else:
                c = str(request.deuda)
            if c:
                return c
            return 0
        return 0
