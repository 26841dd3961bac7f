"""Greenlets interleave figure calls on one thread, as gevent and eventlet workers do
when a host read yields (a cooperative driver waiting inside cursor.execute): in every
order each figure gives what it gives computed alone, an error or a kill ends only the
greenlet it hits, and the process ends cleanly.

Each table row runs in a child process (this file run as a script), so that a crash
fails that row instead of the test runner."""

import json
import math
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# ---- the child: hosts whose reads yield, and a scheduler that tries every order


# Set by ring(): the workers' greenlets, each pause switching straight to the next.
RING = []


def pause():
    """A host read that yields to the scheduler, as a cooperative driver does while it
    waits; the current greenlet is not held meanwhile, so dropping it can kill it. In a
    ring it switches to the next worker that is still running instead, as a hub would."""
    import greenlet

    if not RING:
        greenlet.getcurrent().parent.switch()
        return
    me = RING.index(greenlet.getcurrent())
    for step in range(1, len(RING)):
        other = RING[(me + step) % len(RING)]
        if not other.dead:
            other.switch()
            return


def pausing(field):
    """A host property that yields, then gives the instance's own value of field."""

    def get(self):
        pause()
        return self.__dict__[field]

    return property(get)


def plain(field):
    return property(lambda self: self.__dict__[field])


def record(**values):
    """A host class whose listed properties yield: record(id=pausing, total_sd=plain)."""

    def init(self, **fields):
        self.__dict__.update({"_" + k: v for k, v in fields.items()})

    attrs = {name: kind("_" + name) for name, kind in values.items()}
    return type("Host", (), dict(attrs, __init__=init))


class Manager:
    def __init__(self, rows, pauses=False):
        self.rows = rows
        self.pauses = pauses

    def all(self):
        if self.pauses:
            pause()
        return list(self.rows)

    def filter(self, **kwargs):
        if self.pauses:
            pause()
        ((field, value),) = kwargs.items()
        return [r for r in self.rows if getattr(r, field) == value]


def build_workers(case):
    """The figures of one table row, each a callable computing it on its own hosts."""
    from decimal import Decimal as D

    import models_control as mc

    vp, kp = mc.venta_property, mc.cliente_property

    AllPausing = record(id=pausing, total_sd=pausing, desc=pausing)
    TwoPausing = record(id=plain, total_sd=pausing, desc=pausing)

    def total_desc(cls, total, desc):
        sale = cls(id=1, total_sd=D(total), desc=D(desc))
        return lambda: vp._get_total_desc(sale)

    Balance = record(id=pausing, total_mc=pausing, pagado_mc=pausing, tasa=pausing, total_cd=pausing)
    Company = record(ajustar_deuda=pausing, valor_cambiario=pausing, monto_equivalente_venta=pausing,
                     moneda_cambio=plain)

    def conf(rate):
        def value(v):
            def read(_=""):
                pause()
                return v
            return staticmethod(read)

        return type("Conf", (), {"decimales_mc": value(2), "valor_cobro_mc": value(D(rate)),
                                 "valor_cambio_mc": value(D(rate)), "simbol": value("Bs ")})

    def balance(figure, adjusted):
        sale = Balance(id=7, total_mc=D("120.40"), pagado_mc=D("20.15"), tasa=D("36.50"), total_cd=D("4394.60"))
        emp = Company(ajustar_deuda=adjusted, valor_cambiario=D("38.25"), monto_equivalente_venta=True,
                      moneda_cambio="USD ")
        Empresa = type("Empresa", (), {"objects": Manager([emp], pauses=True)})
        Payment = record(monto=plain)
        DetallePago = type("DetallePago", (), {"objects": PaymentManager([Payment(monto=D("100.00"))])})
        return lambda: figure(sale, conf("37.10"), Empresa, DetallePago)

    # A client's debt sums each sale's deuda, a figure computed inside that host read.
    Sale = record(id=plain, cedula=plain, total_sd=pausing, desc=pausing)
    Sale.deuda = property(lambda self: vp._get_total_desc(self))
    Client = record(cedula=pausing)

    def debt(cedula, amounts):
        sales = [Sale(id=i, cedula=cedula, total_sd=D(t), desc=D(d)) for i, (t, d) in enumerate(amounts)]
        Venta = type("Venta", (), {"objects": Manager(sales)})
        client = Client(cedula=cedula)
        return lambda: kp._get_deuda(client, Venta)

    # A host read that yields, then fails.
    def unreadable(self):
        pause()
        raise ValueError("desc unreadable")

    Failing = record(id=pausing, total_sd=pausing)
    Failing.desc = property(unreadable)

    def failing():
        sale = Failing(id=3, total_sd=D("5.00"))
        return lambda: vp._get_total_desc(sale)

    table = {
        "two": [total_desc(AllPausing, "10.50", "1.25"), total_desc(AllPausing, "99.99", "0.01")],
        "two-figures": [balance(vp._get_resta_mc, True), total_desc(AllPausing, "3.10", "0.05")],
        "plain-regime": [balance(vp._get_resta, False), total_desc(TwoPausing, "3.10", "0.05")],
        "text": [balance(vp._get_resta_f, True), total_desc(TwoPausing, "12.00", "0.05")],
        "three": [total_desc(TwoPausing, "1.10", "0.10"), total_desc(TwoPausing, "20.00", "2.50"),
                  total_desc(TwoPausing, "300.33", "0.33")],
        "nested": [debt("V-1", [("10.00", "1.00"), ("5.50", "0.50")]), debt("V-2", [("7.25", "0.25"), ("1.00", "0")])],
        "raises": [failing(), total_desc(AllPausing, "8.00", "0.80")],
        "ring": [total_desc(AllPausing, "1.10", "0.10"), total_desc(TwoPausing, "20.00", "2.50"),
                 total_desc(AllPausing, "300.33", "0.33")],
        "ring-nested": [debt("V-4", [("3.00", "1.00")]), debt("V-5", [("9.00", "0.50"), ("2.00", "0.10")]),
                        total_desc(AllPausing, "5.55", "0.55")],
        "killed": [total_desc(AllPausing, "4.00", "0.40"), total_desc(AllPausing, "6.00", "0.60")],
        "killed-nested": [debt("V-3", [("2.00", "0.20"), ("4.00", "0.40")]), total_desc(AllPausing, "6.00", "0.60")],
    }
    return table[case]


class PaymentManager:
    """DetallePago.objects: filter(venta_id=...) gives a query set whose aggregate yields."""

    def __init__(self, rows):
        self.rows = rows

    def filter(self, **kwargs):
        rows = self.rows

        class QuerySet:
            def aggregate(self, **named):
                pause()
                ((key, _),) = named.items()
                return {key: sum(r.monto for r in rows)}

        return QuerySet()


def outcome(fn, out, i):
    """fn as a greenlet's run: what it returned or raised goes into out[i]."""
    import traceback

    def run():
        try:
            value = fn()
        except BaseException as e:
            entries = [f.name for f in traceback.extract_tb(e.__traceback__) if f.name.startswith("models_control.")]
            out[i] = ["raised", type(e).__name__, str(e), entries]
            raise
        out[i] = ["returned", type(value).__name__, repr(value)]

    return run


def run(workers, order, kills):
    """Resumes the workers' greenlets in order; a worker in kills gets, at its last
    resumption instead, the exception thrown into it ("exit": greenlet.throw() alone)
    or its greenlet dropped while it waits inside the figure ("dropped")."""
    import gc

    import greenlet

    out = [None] * len(workers)
    gs = [greenlet.greenlet(outcome(w, out, i)) for i, w in enumerate(workers)]
    left = [order.count(i) for i in range(len(workers))]
    for i in order:
        left[i] -= 1
        kill = kills.get(i) if left[i] == 0 else None
        try:
            if kill == "dropped":
                gs[i] = None
                gc.collect()
            elif kill == "exit":
                gs[i].throw()
            elif kill is not None:
                gs[i].throw(KeyError(kill))
            else:
                gs[i].switch()
        except Exception:
            pass  # recorded by the worker itself
    assert all(g is None or g.dead for g in gs), "a greenlet left waiting"
    return out


def ring(workers):
    """All workers started, each pause switching straight to the next one in turn."""
    import greenlet

    out = [None] * len(workers)
    RING[:] = [greenlet.greenlet(outcome(w, out, i)) for i, w in enumerate(workers)]
    try:
        while not all(g.dead for g in RING):
            next(g for g in RING if not g.dead).switch()
    finally:
        RING.clear()
    return out


def segments(worker, kill):
    """How many resumptions the worker takes to finish alone: its pauses plus one; a
    killed worker is killed at its pause number kill[0]."""
    import greenlet

    if kill is not None:
        return kill[0] + 1
    g = greenlet.greenlet(worker)
    n = 0
    while not g.dead:
        n += 1
        try:
            g.switch()
        except Exception:
            pass
    return n


def orders(counts):
    """Every distinct order of resuming the workers, counts[i] resumptions of worker i."""
    if not any(counts):
        yield ()
        return
    for i, n in enumerate(counts):
        if n:
            counts[i] -= 1
            for rest in orders(counts):
                yield (i,) + rest
            counts[i] += 1


def child(case, kill):
    import django
    from django.conf import settings

    settings.configure()
    django.setup()
    import models_control as mc

    kills = {0: kill[1]} if kill else {}
    workers = build_workers(case)
    counts = [segments(w, kill if i == 0 else None) for i, w in enumerate(workers)]
    alone = [run([w], [0] * counts[i], {0: kills[i]} if i in kills else {})[0] for i, w in enumerate(workers)]
    tried, wrong = 0, []
    for order in orders(list(counts)) if not case.startswith("ring") else [None]:
        got = run(workers, list(order), kills) if order else ring(workers)
        tried += 1
        if got != alone and len(wrong) < 3:
            wrong.append({"order": order, "got": got})
    # The module still computes in the main greenlet, and the C recursion levels all came back.
    from decimal import Decimal as D

    sale = type("Sale", (), {"id": 1, "total_sd": D("2.00"), "desc": D("0.50")})()
    assert mc.venta_property._get_total_desc(sale) == D("1.50")

    def down(n):
        return 0 if n == 0 else 1 + down(n - 1)

    assert down(sys.getrecursionlimit() - 100) == sys.getrecursionlimit() - 100
    print(json.dumps({"segments": counts, "orders": tried, "alone": alone, "wrong": wrong}))


# ---- the parent: one child per row

# name, the killed worker's kill (at its pause number, how), each worker's resumptions
CASES = [
    ("two", None, [4, 4]),
    ("two-figures", None, [11, 4]),
    ("plain-regime", None, [9, 3]),
    ("text", None, [13, 3]),
    ("three", None, [3, 3, 3]),
    ("nested", None, [7, 7]),
    ("raises", None, [4, 4]),
    ("ring", None, [4, 3, 4]),
    ("ring-nested", None, [5, 7, 4]),
    *[("killed", (at, how), [at + 1, 4]) for at in (1, 2, 3) for how in ("exit", "error", "dropped")],
    *[("killed-nested", (at, how), [at + 1, 4]) for at in (1, 3) for how in ("exit", "error", "dropped")],
]


def run_child(case, kill):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests"), os.environ.get("PYTHONPATH", "")]))
    env.pop("DJANGO_SETTINGS_MODULE", None)
    args = [sys.executable, __file__, case, json.dumps(kill)]
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"child exited with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def row_id(row):
    name, kill, _ = row
    return name if kill is None else f"{name}-at{kill[0]}-{kill[1]}"


@pytest.mark.parametrize("case, kill, counts", CASES, ids=[row_id(r) for r in CASES])
def test_every_order_gives_each_figure_its_result_alone(case, kill, counts):
    result = run_child(case, kill)
    # The hosts yield where the row says, so the orders tried are all there are.
    assert result["segments"] == counts
    assert result["orders"] == (1 if case.startswith("ring") else
                                math.factorial(sum(counts)) // math.prod(math.factorial(n) for n in counts))
    assert not result["wrong"], result["wrong"]
    alone = result["alone"]
    if case == "raises":
        assert alone[0] == ["raised", "ValueError", "desc unreadable", ["models_control.venta_property._get_total_desc"]]
    elif kill is not None:
        entry = "models_control.cliente_property._get_deuda" if case == "killed-nested" else \
            "models_control.venta_property._get_total_desc"
        kind, name, _, entries = alone[0]
        assert (kind, name) == ("raised", "KeyError" if kill[1] == "error" else "GreenletExit")
        assert entry in entries
        if case == "killed-nested" and kill[0] >= 3:  # inside the sale's figure, inside the client's
            assert "models_control.venta_property._get_total_desc" in entries
    # Every other figure computed.
    assert all(a[0] == "returned" for a in alone[1 if case == "raises" or kill else 0:]), alone


def test_the_library_keeps_no_thread_local_storage():
    """No TLS segment: nothing per thread to save and restore around a call, and no
    static TLS block for dlopen to find room for."""
    import struct

    import models_control

    with open(models_control.__file__, "rb") as f:
        image = f.read()
    if image[:4] != b"\x7fELF" or image[4] != 2 or image[5] != 1:
        pytest.skip("not a 64-bit little-endian ELF library")
    (phoff,) = struct.unpack_from("<Q", image, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", image, 0x36)
    types = [struct.unpack_from("<I", image, phoff + i * phentsize)[0] for i in range(phnum)]
    assert 1 in types  # PT_LOAD: the headers were read right
    assert 7 not in types  # PT_TLS


if __name__ == "__main__":
    child(sys.argv[1], json.loads(sys.argv[2]))
