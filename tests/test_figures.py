"""The figure descriptor: a cached_property over the method and the classes it
is declared with, lazy model references resolved in the declaring model's
registry at the first computation."""

import pytest
from django.db import models
from django.test.utils import isolate_apps

from inventarios.conf import Conf
from inventarios.models import Empresa, Venta
from models_control import venta_property
from models_control_django import declared_figures, figure


def recorder(calls):
    def method(instance, *arguments):
        calls.append((instance, arguments))
        return len(calls)

    return method


def test_computed_once_kept_in_the_instance_and_dropped_by_del():
    calls = []

    class Host:
        total = figure(recorder(calls), "inventarios.Empresa", Conf)

    host = Host()
    assert (host.total, host.total) == (1, 1)
    assert calls == [(host, (Empresa, Conf))] and vars(host)["total"] == 1
    del host.total
    assert host.total == 2
    assert isinstance(Host.total, figure) and Host.total.attrname == "total"
    assert Host.total.declared == ("inventarios.Empresa", Conf) and Host.total.arguments == (Empresa, Conf)


def test_a_reference_is_resolved_at_the_first_read_not_at_declaration():
    class Host:
        wrong = figure(recorder([]), "inventario.Empresa")
        malformed = figure(recorder([]), "Empresa")

    with pytest.raises(LookupError):
        Host().wrong
    with pytest.raises(ValueError, match="'app_label.Model'"):
        Host().malformed


def test_references_resolve_in_the_registry_of_the_declaring_model():
    with isolate_apps("shop_checks"):
        class Linea(models.Model):
            class Meta:
                app_label = "shop_checks"

        class Pedido(models.Model):
            lines = figure(recorder([]), "shop_checks.Linea")

            class Meta:
                app_label = "shop_checks"

        assert Pedido.lines.arguments == (Linea,)


def test_declared_figures_of_a_model_and_its_subclasses():
    figures = declared_figures(Venta)
    assert figures["resta_f"].method is venta_property._get_resta_f
    assert "total_cd" not in figures and "deuda" not in figures  # aliases stay cached_property

    class Base:
        kept = figure(recorder([]))
        replaced = figure(recorder([]))

    class Child(Base):
        replaced = property(lambda self: 0)

    assert set(declared_figures(Child)) == {"kept"}


def test_two_threads_compute_one_figure_on_two_instances_at_once():
    """No lock per descriptor (functools' cached_property holds one before
    3.12): each getter waits for the other thread's, which only ends if both
    run at the same time."""
    import threading

    both = threading.Barrier(2, timeout=10)

    def method(instance):
        both.wait()
        return id(instance)

    class Host:
        total = figure(method)

    hosts = [Host(), Host()]
    errors = []

    def read(host):
        try:
            host.total
        except Exception as e:  # a BrokenBarrierError when the reads were serialised
            errors.append(e)

    threads = [threading.Thread(target=read, args=(h,)) for h in hosts]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and [vars(h)["total"] for h in hosts] == [id(h) for h in hosts]


def test_what_cached_property_refuses_a_figure_refuses_alike():
    class Slotted:
        __slots__ = ()
        total = figure(recorder([]))

    with pytest.raises(TypeError, match="__dict__"):
        Slotted().total
    unnamed = figure(recorder([]))
    with pytest.raises(TypeError, match="__set_name__"):
        unnamed.__get__(object())
