"""Exempt amounts, subtotals net of VAT, taxable base, non-taxed amount and VAT of a sale."""

import decimal
import traceback
from decimal import Decimal as D

import pytest
from django.db import DatabaseError

import models_control as mc
from hosts import Computed, FakeConnection, FakeModel, Log, Obj, RecordingDecimalModule, RecordingRow, module_global

vp = mc.venta_property

SQL_EXENTO_SD = "SELECT SUM(precio*cantidad) FROM inventarios_detalleventa where exento_iva and venta_id = %s"
SQL_EXENTO_CD = (
    "SELECT SUM((precio*cantidad)-descuento) FROM inventarios_detalleventa where exento_iva and venta_id = %s"
)

# method, the total attribute its guard reads, the statement it sends
RAW_SQL = [
    (vp._get_exento, None, SQL_EXENTO_CD),
    (vp._get_stotal_sd, "total_sd", SQL_EXENTO_SD),
    (vp._get_stotal_cd, "total_cd_sin_ret", SQL_EXENTO_CD),
    (vp._get_stotal_base_imp, "total_cd_sin_ret", SQL_EXENTO_CD),
    (vp._get_no_gravadas, "total_cd_sin_ret", SQL_EXENTO_CD),
    (vp._get_iva, "total_cd_sin_ret", SQL_EXENTO_CD),
]
TAX = RAW_SQL[1:]


def line(precio, cantidad, **extra):
    return {"precio": precio, "cantidad": cantidad, **extra}


def exempt(precio, cantidad, **extra):
    return line(precio, cantidad, exento_iva=True, **extra)


def tax_sale(log, id=7, total=D("162.00"), iva=D("12"), no_gravadas=D("50.00")):
    return Obj(log, "sale", id=id, total_sd=total, total_cd_sin_ret=total, iva=iva, no_gravadas=no_gravadas)


def run_query(method, log, row, request=None, **context):
    with module_global("connection", FakeConnection(log, row=row, **context)):
        return method(request if request is not None else tax_sale(log))


# ---- the raw-SQL block shared by the six query methods


@pytest.mark.parametrize("method,total,statement", RAW_SQL, ids=lambda x: getattr(x, "__name__", None))
class TestExemptQueryProtocol:
    def test_key_goes_as_bound_parameter_of_the_written_text(self, method, total, statement):
        log = Log()
        run_query(method, log, (None,), tax_sale(log, id="1 OR 1=1"))
        assert [e for e in log if e[0] == "execute"] == [("execute", statement, ["1 OR 1=1"])]
        assert log.count(("cursor",)) == 1

    def test_database_error_goes_through_exit_and_out(self, method, total, statement):
        log = Log()
        error = DatabaseError("server went away")
        with pytest.raises(DatabaseError) as e:
            run_query(method, log, None, error=error)
        assert e.value is error
        (exit_call,) = [x for x in log if x[0] == "exit"]
        assert exit_call[1] is DatabaseError and exit_call[2] is error and exit_call[3] is not None
        assert ("fetchone",) not in log
        entries = [fs.name for fs in traceback.extract_tb(e.value.__traceback__)]
        assert f"models_control.venta_property.{method.__name__}" in entries

    def test_suppressed_error_leaves_exento_unbound(self, method, total, statement):
        log = Log()
        with pytest.raises(UnboundLocalError) as e:
            run_query(method, log, None, error=DatabaseError("x"), suppress=True)
        assert str(e.value) == "local variable 'exento' referenced before assignment"
        assert e.value.__context__ is None

    def test_missing_row_raises_type_error(self, method, total, statement):
        with pytest.raises(TypeError):
            run_query(method, Log(), None)

    def test_unsaved_sale_reads_nothing_more(self, method, total, statement):
        log = Log()
        assert run_query(method, log, (D("1"),), tax_sale(log, id=None)) == 0
        assert log == [("get", "sale", "id")]


@pytest.mark.parametrize("value", [None, 0, D("0.00"), ""])
@pytest.mark.parametrize("method,total,statement", TAX, ids=lambda x: getattr(x, "__name__", None))
def test_false_total_runs_no_query(method, total, statement, value):
    log = Log()
    result = run_query(method, log, (D("1"),), tax_sale(log, total=value))
    assert result == 0 and type(result) is int
    assert log == [("get", "sale", "id"), ("get", "sale", total)]


# ---- the exempt amount from the lines


class TestExentoSteps:
    def test_steps_in_order(self):
        log = Log()
        result = run_query(vp._get_exento, log, RecordingRow(log, D("12.345")), Obj(log, "sale", id=4))
        assert result == 12.35 and type(result) is float
        assert log == [
            ("get", "sale", "id"),
            ("cursor",), ("lookup", "__exit__"), ("lookup", "__enter__"), ("enter",),
            ("get", "sale", "id"),
            ("execute", SQL_EXENTO_CD, [4]),
            ("fetchone",),
            ("exit", None, None, None),
            ("row", 0), ("row", 0),
        ]

    @pytest.mark.parametrize("first,expected", [
        (None, 0), (0, 0), (D("0.00"), 0),
        (D("2.675"), 2.67),     # the float nearest 2.675 lies below it; the Decimal would give 2.68
        (D("12.345"), 12.35),
        (D("0.125"), 0.12),     # an exact binary tie rounds half-even
        (7, 7.0),
        (2.5, 2.5),
    ])
    def test_float_before_rounding(self, first, expected):
        result = run_query(vp._get_exento, Log(), (first,), Obj(Log(), "sale", id=1))
        assert result == expected and type(result) is type(expected)


@pytest.mark.django_db
class TestExentoOnRows:
    def test_only_exempt_lines_of_this_sale_net_of_discount(self, make_sale, django_assert_num_queries):
        sale = make_sale([exempt("10.00", "3", descuento="1.50"), exempt("2.00", "1"), line("99.00", "1")])
        make_sale([exempt("500.00", "1")])
        with django_assert_num_queries(1):
            figure = sale.exento
        assert figure == 30.5 and type(figure) is float

    @pytest.mark.parametrize("precio,cantidad,expected", [("5.35", "0.50", 2.67), ("24.69", "0.50", 12.35)])
    def test_three_place_sums_round_as_floats(self, make_sale, precio, cantidad, expected):
        sale = make_sale([exempt(precio, cantidad)])
        assert sale.exento == expected

    @pytest.mark.parametrize("lines", [[], [line("5.00", "1")], [exempt("5.00", "1", descuento="5.00")]],
                             ids=["no lines", "no exempt lines", "exempt lines summing to zero"])
    def test_nothing_exempt_gives_integer_zero(self, make_sale, lines):
        sale = make_sale(lines)
        assert sale.exento == 0 and type(sale.exento) is int


# ---- the exempt amount from the invoiced figures


def venta_rows(log, *rows):
    return FakeModel(log, "venta", rows=[Obj(log, f"row{i}", **r) for i, r in enumerate(rows)])


class TestExentoFactSteps:
    def test_reads_the_row_twice_and_subtracts_a_float(self):
        log = Log()
        venta = venta_rows(log, {"st_cd_fact": 112.0, "subtotal_base_imp": D("100.00")})
        result = vp._get_exento_fact(Obj(log, "sale", id=9), venta)
        assert result == 12.0 and type(result) is float
        assert log == [
            ("get", "sale", "id"),
            ("get", "sale", "id"), ("filter", "venta", (), {"id": 9}),
            ("getitem", "venta", 0), ("get", "row0", "st_cd_fact"),
            ("getitem", "venta", 0), ("get", "row0", "subtotal_base_imp"),
        ]

    def test_mc_keeps_the_types_and_does_not_round(self):
        log = Log()
        venta = venta_rows(log, {"st_cd_fact_mc": D("11.20"), "subtotal_base_imp_mc": D("10.00")})
        result = vp._get_exento_fact_mc(Obj(log, "sale", id=9), Venta=venta)
        assert type(result) is D and str(result) == "1.20"
        assert [e for e in log if e[0] == "get" and e[1] == "row0"] == [
            ("get", "row0", "st_cd_fact_mc"), ("get", "row0", "subtotal_base_imp_mc")]

    def test_unrounded_float_difference(self):
        venta = venta_rows(Log(), {"st_cd_fact": 0.3, "subtotal_base_imp": D("0.1")})
        assert vp._get_exento_fact(Obj(Log(), "sale", id=1), venta) == 0.3 - 0.1

    @pytest.mark.parametrize("method,row", [
        (vp._get_exento_fact, {"st_cd_fact": D("112.00"), "subtotal_base_imp": D("100.00")}),  # Decimal - float
        (vp._get_exento_fact, {"st_cd_fact": 112.0, "subtotal_base_imp": None}),               # float(None)
        (vp._get_exento_fact_mc, {"st_cd_fact_mc": D("1"), "subtotal_base_imp_mc": None}),
    ])
    def test_type_errors_pass_unchanged(self, method, row):
        with pytest.raises(TypeError) as e:
            method(Obj(Log(), "sale", id=1), venta_rows(Log(), row))
        assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"models_control.venta_property.{method.__name__}"

    @pytest.mark.parametrize("method", [vp._get_exento_fact, vp._get_exento_fact_mc])
    def test_unsaved_sale(self, method):
        log = Log()
        assert method(Obj(log, "sale", id=None), venta_rows(log)) == 0
        assert log == [("get", "sale", "id")]


@pytest.mark.django_db
class TestExentoFactOnRows:
    def test_figures_come_from_the_stored_row(self, make_sale, django_assert_num_queries):
        sale = make_sale(st_cd_fact=112.0, subtotal_base_imp=D("100.00"),
                         st_cd_fact_mc=D("11.20"), subtotal_base_imp_mc=D("10.00"))
        sale.st_cd_fact, sale.st_cd_fact_mc = 999.0, D("999")  # not saved: the module reads the table
        with django_assert_num_queries(2):
            figure = sale.exento_fact
        assert figure == 12.0 and type(figure) is float
        with django_assert_num_queries(2):
            mc_figure = sale.exento_fact_mc
        assert type(mc_figure) is D and mc_figure == D("1.20")

    @pytest.mark.parametrize("method", [vp._get_exento_fact, vp._get_exento_fact_mc])
    def test_deleted_sale_raises_index_error(self, make_sale, method):
        from inventarios.models import Venta

        sale = make_sale()
        Venta.objects.filter(id=sale.id).delete()  # the instance keeps its id
        with pytest.raises(IndexError) as e:
            method(sale, Venta)
        assert traceback.extract_tb(e.value.__traceback__)[-2].name == f"models_control.venta_property.{method.__name__}"


# ---- subtotals, taxable base, non-taxed amount and VAT: steps against recording hosts

CURSOR = [("cursor",), ("lookup", "__exit__"), ("lookup", "__enter__"), ("enter",)]


def query(statement, id=7):
    return CURSOR + [("get", "sale", "id"), ("execute", statement, [id]), ("fetchone",), ("exit", None, None, None)]


def stt1(total, converted, iva=D("12"), total_value=D("162.00")):
    steps = [("decimal.Decimal",), ("get", "sale", total), ("Decimal()", total_value)]
    if converted:
        return steps + [("decimal.Decimal",), ("get", "sale", "iva"), ("Decimal()", iva / 100 + 1)]
    return steps + [("get", "sale", "iva")]


def exempt_share(amount, rate=True):
    if amount is None:
        return [("row", 0)]
    steps = [("row", 0), ("decimal.Decimal",), ("row", 0), ("Decimal()", amount)]
    return steps + [("get", "sale", "iva")] if rate else steps


def expected_log(name, amount):
    guard = [("get", "sale", "id")]
    if name == "_get_no_gravadas":
        return guard + [("get", "sale", "total_cd_sin_ret")] + query(SQL_EXENTO_CD) + exempt_share(amount, rate=False)
    if name == "_get_stotal_sd":
        return guard + [("get", "sale", "total_sd")] + stt1("total_sd", False) + query(SQL_EXENTO_SD) + exempt_share(amount)
    common = guard + [("get", "sale", "total_cd_sin_ret")] + stt1("total_cd_sin_ret", True) + query(SQL_EXENTO_CD) \
        + exempt_share(amount)
    if name == "_get_stotal_base_imp":
        return common + [("get", "sale", "no_gravadas")]
    if name == "_get_iva":
        return common + [("decimal.Decimal",), ("get", "sale", "total_cd_sin_ret"), ("Decimal()", D("162.00"))]
    return common


# with total 162.00, rate 12 and (amount) exempt: expected result
RESULTS = {
    D("50.00"): {"_get_stotal_sd": 150.0, "_get_stotal_cd": 150.0, "_get_stotal_base_imp": 100.0,
                 "_get_no_gravadas": D("50.00"), "_get_iva": D("12.00")},
    None: {"_get_stotal_sd": 144.64, "_get_stotal_cd": 144.64, "_get_stotal_base_imp": 94.64,
           "_get_no_gravadas": 0, "_get_iva": D("17.36")},
}


@pytest.mark.parametrize("amount", [D("50.00"), None], ids=["exempt", "none exempt"])
@pytest.mark.parametrize("method", [m for m, *_ in TAX], ids=lambda m: m.__name__)
def test_tax_steps_reads_and_lookups(method, amount):
    log = Log()
    with module_global("decimal", RecordingDecimalModule(log)):
        result = run_query(method, log, RecordingRow(log, amount), tax_sale(log))
    expected = RESULTS[amount][method.__name__]
    assert result == expected and type(result) is type(expected)
    if type(expected) is D:
        assert str(result) == str(expected)
    assert log == expected_log(method.__name__, amount)


class TestTaxFigures:
    @pytest.mark.parametrize("method,expected", [
        (vp._get_stotal_cd, 100.0), (vp._get_iva, D("12.00")), (vp._get_no_gravadas, 0),
        (vp._get_stotal_base_imp, 100.0),
    ])
    def test_no_exempt_amount(self, method, expected):
        result = run_query(method, Log(), (None,), tax_sale(Log(), total=D("112.00"), no_gravadas=0))
        assert result == expected and type(result) is type(expected)

    def test_all_exempt_leaves_no_vat(self):
        result = run_query(vp._get_iva, Log(), (D("162.00"),), tax_sale(Log()))
        assert type(result) is D and str(result) == "0.00"

    @pytest.mark.parametrize("method,amount,expected", [
        (vp._get_no_gravadas, D("0.125"), "0.12"),
        (vp._get_no_gravadas, D("0.135"), "0.14"),
        (vp._get_no_gravadas, D("-0.125"), "-0.12"),
    ])
    def test_decimal_results_round_half_even(self, method, amount, expected):
        result = run_query(method, Log(), (amount,), tax_sale(Log()))
        assert str(result) == expected

    def test_vat_ties_round_half_even_and_follow_the_callers_context(self):
        # 1.125 at 12.5 % is a net 1 and a VAT of exactly 0.125
        request = tax_sale(Log(), total=D("1.125"), iva=D("12.5"))
        assert str(run_query(vp._get_iva, Log(), (None,), request)) == "0.12"
        with decimal.localcontext() as ctx:
            ctx.rounding = decimal.ROUND_HALF_UP
            assert str(run_query(vp._get_iva, Log(), (None,), request)) == "0.13"
            assert str(run_query(vp._get_no_gravadas, Log(), (D("0.125"),), request)) == "0.13"

    def test_float_results_round_the_float(self):
        # the net share 0.075 becomes the float just below it
        request = tax_sale(Log(), total=D("0.12"), iva=D("60"))
        assert run_query(vp._get_stotal_cd, Log(), (None,), request) == 0.07
        assert str(run_query(vp._get_iva, Log(), (None,), request)) == "0.04"  # 0.045 half-even

    def test_sd_divides_by_the_unconverted_rate(self):
        # an int rate makes the divisor a float; only the converted divisor survives it
        request = tax_sale(Log(), total=D("112.00"), iva=12)
        with pytest.raises(TypeError):
            run_query(vp._get_stotal_sd, Log(), (None,), request)
        assert run_query(vp._get_stotal_cd, Log(), (None,), request) == 100.0
        assert str(run_query(vp._get_iva, Log(), (None,), request)) == "12.00"

    @pytest.mark.parametrize("method", [m for m, *_ in TAX if m is not vp._get_no_gravadas], ids=lambda m: m.__name__)
    def test_int_rate_with_exempt_amount_raises(self, method):
        with pytest.raises(TypeError):
            run_query(method, Log(), (D("50.00"),), tax_sale(Log(), iva=12))

    def test_no_gravadas_never_reads_the_rate(self):
        log = Log()
        request = Obj(log, "sale", id=1, total_cd_sin_ret=D("10"))
        assert str(run_query(vp._get_no_gravadas, log, (D("3.333"),), request)) == "3.33"

    @pytest.mark.parametrize("method", [m for m, *_ in TAX if m is not vp._get_no_gravadas], ids=lambda m: m.__name__)
    def test_rate_of_minus_100_is_a_decimal_division_by_zero(self, method):
        with pytest.raises(decimal.DivisionByZero) as e:
            run_query(method, Log(), (None,), tax_sale(Log(), iva=D("-100")))
        assert traceback.extract_tb(e.value.__traceback__)[-1].name == f"models_control.venta_property.{method.__name__}"

    def test_base_reads_the_hosts_non_taxed_figure(self):
        calls = []
        request = tax_sale(Log(), no_gravadas=None)
        request._attrs["no_gravadas"] = Computed(lambda: calls.append(1) or D("20.00"))
        assert run_query(vp._get_stotal_base_imp, Log(), (D("50.00"),), request) == 130.0
        assert calls == [1]

    def test_base_with_float_non_taxed_figure_raises(self):
        with pytest.raises(TypeError):
            run_query(vp._get_stotal_base_imp, Log(), (None,), tax_sale(Log(), no_gravadas=1.5))


# ---- on rows of the example app


@pytest.fixture
def worked_sale(make_sale):
    """Total 162.00 after a 5.00 discount on the exempt line; rate 12 %; exempt 50.00 net (55.00 gross)."""
    return make_sale([line("112.00", "1"), exempt("55.00", "1", descuento="5.00")],
                     desc=D("5.00"), iva=D("12.00"))


@pytest.mark.django_db
class TestTaxOnRows:
    def test_worked_sale(self, worked_sale, make_sale):
        make_sale([exempt("40.00", "1")], iva=D("12.00"))  # another sale's exempt line never counts
        sale = worked_sale
        assert sale.total_cd_sin_ret == D("162.00")
        figures = {
            "stotal_sd": sale.stotal_sd, "stotal_cd": sale.stotal_cd, "stotal_base_imp": sale.stotal_base_imp,
            "no_gravadas": sale.no_gravadas, "monto_iva": sale.monto_iva,
        }
        assert figures == {"stotal_sd": 155.0, "stotal_cd": 150.0, "stotal_base_imp": 100.0,
                           "no_gravadas": D("50.00"), "monto_iva": D("12.00")}
        assert [type(figures[k]) for k in figures] == [float, float, float, D, D]
        assert str(sale.no_gravadas) == "50.00" and str(sale.monto_iva) == "12.00"

    def test_no_exempt_lines(self, make_sale):
        sale = make_sale([line("112.00", "1"), line("1.00", "0")], iva=D("12.00"))
        assert sale.stotal_cd == 100.0 and sale.stotal_sd == 100.0
        assert str(sale.monto_iva) == "12.00"
        assert sale.no_gravadas == 0 and type(sale.no_gravadas) is int
        assert sale.stotal_base_imp == 100.0

    def test_exempt_lines_summing_to_zero(self, make_sale):
        sale = make_sale([line("112.00", "1"), exempt("5.00", "1", descuento="5.00")], desc=D("5.00"),
                         iva=D("12.00"))
        assert sale.no_gravadas == 0 and type(sale.no_gravadas) is int
        assert sale.stotal_cd == 100.0
        # before discounts the exempt line counts at face value: 112 / 1.12 + 5
        assert sale.stotal_sd == 105.0

    def test_non_taxed_amount_ties_round_half_even(self, make_sale):
        sale = make_sale([exempt("0.25", "0.50"), line("1.00", "1")])
        assert str(sale.no_gravadas) == "0.12"

    def test_vat_tie_rounds_half_even(self, make_sale):
        sale = make_sale([line("0.12", "1")], iva=D("60.00"))
        assert str(sale.monto_iva) == "0.04" and sale.stotal_cd == 0.07

    def test_all_exempt(self, make_sale):
        sale = make_sale([exempt("30.00", "2")], iva=D("12.00"))
        assert str(sale.monto_iva) == "0.00" and sale.stotal_cd == 60.0 and sale.stotal_base_imp == 0.0

    def test_int_rate_raises_where_the_divisor_is_not_converted(self, worked_sale, make_sale):
        worked_sale.iva = 12
        for figure in ("stotal_sd", "stotal_cd", "stotal_base_imp", "monto_iva"):
            with pytest.raises(TypeError):
                getattr(worked_sale, figure)
        assert worked_sale.no_gravadas == D("50.00")
        plain = make_sale([line("112.00", "1")])
        plain.iva = 12
        with pytest.raises(TypeError):
            plain.stotal_sd
        assert plain.stotal_cd == 100.0 and plain.monto_iva == D("12.00")

    def test_rate_of_minus_100(self, worked_sale):
        worked_sale.iva = D("-100")
        with pytest.raises(decimal.DivisionByZero):
            worked_sale.stotal_cd

    def test_unsaved_or_zero_total_runs_no_query(self, make_sale, django_assert_num_queries):
        from inventarios.models import Venta

        empty = make_sale()
        with django_assert_num_queries(0):
            for method, *_ in TAX:
                assert method(Venta()) == 0
        for method, *_ in TAX:
            # the only query is the host's own total, read for the guard
            # (a fresh instance each time: the example caches that total)
            sale = Venta.objects.get(pk=empty.pk)
            with django_assert_num_queries(1):
                assert method(sale) == 0

    @pytest.mark.parametrize("method", [m for m, *_ in RAW_SQL], ids=lambda m: m.__name__)
    def test_one_query_of_the_module(self, worked_sale, django_assert_num_queries, method):
        # plain figures in place of the host's properties: only the module's query runs
        stand_in = type("Sale", (), {"id": worked_sale.id, "total_sd": D("167.00"), "total_cd_sin_ret": D("162.00"),
                                     "iva": D("12.00"), "no_gravadas": D("50.00")})()
        with django_assert_num_queries(1) as ctx:
            result = method(stand_in)
        assert "exento_iva" in ctx.captured_queries[0]["sql"]
        expected = {"_get_exento": 50.0, "_get_stotal_sd": 155.0, "_get_stotal_cd": 150.0,
                    "_get_stotal_base_imp": 100.0, "_get_no_gravadas": D("50.00"), "_get_iva": D("12.00")}
        assert result == expected[method.__name__]

    def test_host_reads_run_their_own_queries(self, worked_sale, django_assert_num_queries):
        from plain_wiring import PlainVenta

        plain = PlainVenta.objects.get(pk=worked_sale.pk)
        # plain properties: each read of total_cd_sin_ret sums the lines again,
        # three reads and the exempt query
        with django_assert_num_queries(4):
            plain.monto_iva
        # two reads, the exempt query, and no_gravadas with its own read and query
        with django_assert_num_queries(5):
            plain.stotal_base_imp

    def test_cached_host_reads_run_once(self, worked_sale, django_assert_num_queries):
        # the example's cached figures: the total is summed once, then read from the instance
        with django_assert_num_queries(2):
            assert worked_sale.monto_iva == D("12.00")
        # its exempt query, and no_gravadas with its own
        with django_assert_num_queries(2):
            assert worked_sale.stotal_base_imp == 100.0
        with django_assert_num_queries(0):
            assert (worked_sale.monto_iva, worked_sale.stotal_base_imp) == (D("12.00"), 100.0)


@pytest.mark.django_db
def test_sample_shop_tax_figures():
    from inventarios import sample

    v1 = sample.load()["ventas"]["V-0001"]
    # 146.00 taxable and 182.50 exempt at 16 %: net 146 / 1.16 + 182.50
    assert (v1.exento, v1.stotal_cd, v1.stotal_base_imp) == (182.5, 308.36, 125.86)
    assert (v1.no_gravadas, v1.monto_iva) == (D("182.50"), D("20.14"))
    assert v1.exento_fact == 182.5 and v1.exento_fact_mc == D("5.00")
