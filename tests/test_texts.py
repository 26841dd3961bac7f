"""Amount texts: the negative-zero, two-field and three-field forms, the order in which
their parts are evaluated, and which host error surfaces first.

The texts are reached through the sale balance text in the adjusted regime with the
unchanged-rate test holding, where the amount shown is round(total_cd, 2) and the
exchange value is total_mc rounded to decimales_mc places (see sale_hosts.shown).
"""

from decimal import Decimal as D

import pytest
from django.contrib.humanize.templatetags.humanize import intcomma
from django.utils import translation

from hosts import Log, module_global, python_error, without_global
from sale_hosts import MISSING, Amount, RecordingIntcomma, events, shown


class Unrounded:
    """A total whose round() gives back a fixed value, to feed the text any amount."""

    def __init__(self, value):
        self.value = value

    def __round__(self, places):
        return self.value


@pytest.mark.parametrize("total_cd,show,expected", [
    # above -1: the integer part is the literal -0, never an exchange part
    (D("-0.50"), False, "Bs -0,50"),
    (D("-0.50"), True, "Bs -0,50"),
    (D("-0.01"), True, "Bs -0,01"),
    # the minus sign comes from intcomma of the truncated integer
    (D("-1.50"), False, "Bs -1,50"),
    (D("-1.50"), True, "Bs -1,50 (USD 12.50)"),
    (D("-1234.56"), False, "Bs -1,234,56"),
    # zero is not negative; a negative zero neither
    (D("0.00"), False, "Bs 0,00"),
    (D("-0.00"), False, "Bs 0,00"),
    # a settled balance shows the zero exchange literal
    (D("0.00"), True, "Bs 0,00 (USD 0,00)"),
    # groups and decimals both use commas under en-us
    (D("1234567.89"), False, "Bs 1,234,567,89"),
    (D("1234567.89"), True, "Bs 1,234,567,89 (USD 12.50)"),
    # an integer and a float amount
    (5, False, "Bs 5,00"),
    (2.5, False, "Bs 2,50"),
])
def test_forms(total_cd, show, expected):
    assert shown(Log(), total_cd, show) == expected


@pytest.mark.parametrize("value,expected", [
    # the integer part truncates while "%0.2f" rounds: they disagree past two places
    (D("12.999"), "Bs 12,00"),
    (D("-0.999"), "Bs -0,00"),
    (12.999, "Bs 12,00"),
])
def test_parts_come_from_the_same_amount_independently(value, expected):
    assert shown(Log(), Unrounded(value), show=False) == expected


@pytest.mark.parametrize("total_mc,places,expected", [
    (D("12.5"), 2, "(USD 12.50)"),   # str() of a Decimal: a point, as many places as it holds
    (D("60"), 2, "(USD 60.00)"),
    (D("60"), 0, "(USD 60)"),
    (D("0.125"), 2, "(USD 0.12)"),   # half-even
])
def test_exchange_value_is_written_by_str(total_mc, places, expected):
    text = shown(Log(), D("10.00"), total_mc=total_mc, conf={"decimales_mc": places})
    assert text == "Bs 10,00 " + expected


@pytest.mark.parametrize("symbol,label,expected", [
    ("Bs ", "USD ", "Bs 3,00 (USD 12.50)"),
    ("$", "US$", "$3,00 (US$12.50)"),   # no blank added after the symbol or inside the parentheses
    ("", "", "3,00 (12.50)"),
])
def test_symbol_and_label_are_written_as_given(symbol, label, expected):
    assert shown(Log(), D("3.00"), conf={"simbol": symbol}, company={"moneda_cambio": label}) == expected


class TestGrouping:
    def test_host_locale_decides(self):
        with translation.override("de"):
            assert shown(Log(), D("1234567.89"), show=False) == "Bs 1.234.567,89"

    def test_without_localisation(self):
        unlocalised = lambda value: intcomma(value, use_l10n=False)  # noqa: E731
        with translation.override("de"), module_global("intcomma", unlocalised):
            assert shown(Log(), D("1234567.89"), show=False) == "Bs 1,234,567,89"

    def test_intcomma_is_looked_up_at_each_use(self):
        with module_global("intcomma", lambda value: "<%s>" % value):
            first = shown(Log(), D("-1234.56"), show=False)
        assert first == "Bs <-1234>,56"
        assert shown(Log(), D("-1234.56"), show=False) == "Bs -1,234,56"


class TestOrder:
    """What the text does after the sale's total_cd is read, with journalling hosts."""

    def journal(self, value, show):
        log = Log()
        with module_global("intcomma", RecordingIntcomma(log)):
            text = shown(log, Amount(log, D(value)), show)
        return text, log[log.index(("get", "sale", "total_cd")) + 1:]

    def test_three_field_form(self):
        text, tail = self.journal("1.25", True)
        assert text == "Bs 1,25 (USD 12.50)"
        assert tail == [
            ("round", 2), ("<", 0),
            ("get", "emp", "monto_equivalente_venta"), ("==", 0.0),
            ("conf", "simbol", ""), ("int",), ("intcomma", 1), ("float",),
            ("get", "emp", "moneda_cambio"),
        ]

    def test_two_field_form(self):
        text, tail = self.journal("1.25", False)
        assert text == "Bs 1,25"
        assert tail == [
            ("round", 2), ("<", 0), ("get", "emp", "monto_equivalente_venta"),
            ("conf", "simbol", ""), ("int",), ("intcomma", 1), ("float",),
        ]

    def test_negative_zero_form_reads_no_switch_and_calls_no_intcomma(self):
        text, tail = self.journal("-0.5", True)
        assert text == "Bs -0,50"
        assert tail == [("round", 2), ("<", 0), ("int",), ("conf", "simbol", ""), ("float",)]

    def test_second_test_runs_only_for_a_negative_amount(self):
        text, tail = self.journal("-1.5", False)
        assert text == "Bs -1,50"
        assert tail == [
            ("round", 2), ("<", 0), ("int",), ("get", "emp", "monto_equivalente_venta"),
            ("conf", "simbol", ""), ("int",), ("intcomma", -1), ("float",),
        ]


class NoneRound:
    def __round__(self, places):
        return None


TAIL = "3,00 (USD 12.50)"


@pytest.mark.parametrize("conf,company,total_cd,error,simbol_calls,intcomma_calls", [
    # the symbol comes first: nothing else of the text runs
    ({"simbol": MISSING}, {}, D("3.00"), (AttributeError, "simbol"), 0, 0),
    # the concatenation with the symbol comes last: everything else has run
    ({"simbol": None}, {}, D("3.00"), python_error(lambda: None + TAIL), 1, 1),
    ({"simbol": 5}, {}, D("3.00"), python_error(lambda: 5 + TAIL), 1, 1),
    ({"simbol": b"Bs "}, {}, D("3.00"), python_error(lambda: b"Bs " + TAIL), 1, 1),
    ({}, {"moneda_cambio": None}, D("3.00"), python_error(lambda: None + "12.50"), 1, 1),
    ({}, {"moneda_cambio": MISSING}, D("3.00"), (AttributeError, "moneda_cambio"), 1, 1),
    # an amount of None fails the negative test before any text is built
    ({}, {}, NoneRound(), python_error(lambda: None < 0), 0, 0),
])
def test_first_error_and_calls_made(conf, company, total_cd, error, simbol_calls, intcomma_calls):
    log = Log()
    with module_global("intcomma", RecordingIntcomma(log)), pytest.raises(error[0]) as e:
        shown(log, total_cd, conf=conf, company=company)
    assert str(e.value) == error[1]
    assert len([c for c in events(log, "conf") if c[1] == "simbol"]) == simbol_calls
    assert len(events(log, "intcomma")) == intcomma_calls


def test_missing_intcomma_surfaces_after_the_symbol():
    log = Log()
    with without_global("intcomma"), pytest.raises(NameError) as e:
        shown(log, Amount(log, D("3")), show=False)
    assert str(e.value) == "name 'intcomma' is not defined"
    # symbol, then the lookup of intcomma, which fails before int(x)
    assert log[-1] == ("conf", "simbol", "")


def test_symbol_ending_in_a_blank_is_kept_and_the_result_is_a_str():
    text = shown(Log(), D("7.10"), show=False, conf={"simbol": "Bs. "})
    assert text == "Bs. 7,10" and type(text) is str

