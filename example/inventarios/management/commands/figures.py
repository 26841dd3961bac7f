from __future__ import annotations

from typing import Any

from django.core.management.base import BaseCommand
from django.db import transaction

from inventarios import figures, sample
from inventarios.models import Cliente, Compra, Empresa, Venta

# (title, model, label field, figures in column order)
TABLES: list[tuple[str, Any, str, list[str]]] = [
    ("Sales", Venta, "numero", [f.name for f in figures.SALE]),
    ("Purchases", Compra, "numero", [f.name for f in figures.PURCHASE]),
    ("Clients", Cliente, "nombre", [f.name for f in figures.CLIENT]),
]


# What a sale's balance is made of, shown again under each debt regime.
BALANCES = ["total_cd", "pagado", "total_mc", "pagado_mc", "resta", "resta_mc", "resta_f"]


def collect(objects, names):
    """Every figure of every object, as text; an error is a real fault and propagates."""
    return [[str(getattr(obj, name)) for name in names] for obj in objects]


def render(header, rows):
    widths = [len(h) for h in header]
    for row in rows:
        widths = [max(w, len(cell)) for w, cell in zip(widths, row)]

    # Labels flush left, figures flush right so that digits line up.
    def line(cells):
        first = cells[0].ljust(widths[0])
        rest = [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]
        return "  ".join([first] + rest).rstrip()

    out = [line(header), "  ".join("-" * w for w in widths)]
    out += [line(row) for row in rows]
    return "\n".join(out)


def panels(header, rows, width):
    """Split the figure columns into panels no wider than width, each
    repeating the label column; width 0 keeps one table."""
    def column_width(i):
        return max(len(cells[i]) for cells in [header] + rows)

    groups: list[list[int]] = []
    group: list[int] = []
    used = column_width(0)
    for i in range(1, len(header)):
        w = 2 + column_width(i)
        if width and group and used + w > width:
            groups.append(group)
            group, used = [], column_width(0)
        group.append(i)
        used += w
    groups.append(group)
    return [
        render(
            [header[0]] + [header[i] for i in g],
            [[row[0]] + [row[i] for i in g] for row in rows],
        )
        for g in groups
    ]


class Command(BaseCommand):
    help = "Print every figure of each sale, purchase and client as text tables."

    def add_arguments(self, parser):
        parser.add_argument(
            "--width",
            type=int,
            default=120,
            help="Wrap wide tables into panels of at most this many characters "
            "(0: never wrap).",
        )

    def handle(self, *args, **options):
        width = options["width"]
        for title, model, label, names in TABLES:
            self.table(title, list(model.objects.order_by("id")), label, names, width)
        self.regimes(width)

    def table(self, title, objects, label, names, width):
        rows = collect(objects, names)
        labels = [str(getattr(obj, label)) for obj in objects]
        self.stdout.write("%s\n" % title)
        header = [label] + names
        body = [[lab] + row for lab, row in zip(labels, rows)]
        self.stdout.write("\n\n".join(panels(header, body, width)))
        self.stdout.write("")

    def regimes(self, width):
        """The sale balances under each debt regime, set on the company row
        for the time of one table and rolled back afterwards."""
        company = Empresa.objects.first()
        if company is None:
            return
        for title, settings in sample.SALE_REGIMES:
            with transaction.atomic():
                Empresa.objects.filter(pk=company.pk).update(**settings)
                flags = ", ".join("%s=%s" % item for item in settings.items())
                self.table(
                    "Sale balances, %s (%s)" % (title, flags),
                    list(Venta.objects.order_by("id")),
                    "numero",
                    BALANCES,
                    width,
                )
                transaction.set_rollback(True)
