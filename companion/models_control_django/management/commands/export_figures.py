"""manage.py export_figures: a model's figures, and fields chosen, for a
filtered list, as CSV.

    manage.py export_figures inventarios.Venta                    every declared figure, stdout
    manage.py export_figures inventarios.Venta -o ventas.csv --fields numero,cedula \\
        --figures total_mc,resta --filter documento=Factura --filter resta__gt=0 --order=-resta

Rows are computed and written in pieces (each piece's figures in one batch),
so memory stays with a piece, not the list. A progress bar is drawn on
standard error when it is a terminal and the CSV does not go to it.
"""

from __future__ import annotations

import csv
import sys
from typing import Any

from django.apps import apps
from django.core.exceptions import FieldError
from django.core.management.base import BaseCommand, CommandError

from models_control_django.figures import declared_figures
from models_control_django.lists import FigureList, figure_names, in_pieces, snapshot


class Progress:
    """A one-line bar on a terminal; nothing elsewhere."""

    def __init__(self, stream: Any, total: int, shown: bool) -> None:
        self.stream, self.total, self.shown, self.done = stream, total, shown, 0

    def advance(self, n: int) -> None:
        self.done += n
        if self.shown:
            width = 30
            filled = width * self.done // self.total if self.total else width
            self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} rows")
            self.stream.flush()

    def close(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _value(value: Any) -> Any:
    return "" if value is None else value


class Command(BaseCommand):
    help = "Writes a model's declared figures (and chosen fields) for a filtered list as CSV."

    def add_arguments(self, parser: Any) -> None:
        parser.add_argument("model", help="app_label.Model")
        parser.add_argument("-o", "--output", help="file to write (default: standard output)")
        parser.add_argument("--fields", default="pk", help="comma-separated fields first (default: pk)")
        parser.add_argument("--figures", default="", help="comma-separated figures (default: every declared one)")
        parser.add_argument("--filter", action="append", default=[], metavar="LOOKUP=VALUE",
                            help="a field or figure lookup, e.g. documento=Factura or resta__gt=0 (repeatable)")
        parser.add_argument("--order", default="", help="comma-separated ordering, figures and fields")
        parser.add_argument("--progress", choices=["auto", "yes", "no"], default="auto")

    def handle(self, *args: Any, **options: Any) -> None:
        model = self._model(options["model"])
        figures = [n for n in options["figures"].split(",") if n] or list(declared_figures(model))
        known = figure_names(model)
        unknown = [n for n in figures if n not in known]
        if unknown:
            raise CommandError(f"{model.__name__} has no figure {', '.join(map(repr, unknown))}. "
                               f"Figures: {', '.join(known)}.")
        fields = [n for n in options["fields"].split(",") if n]
        names = {f.name for f in model._meta.concrete_fields} | {f.attname for f in model._meta.concrete_fields}
        bad = [n for n in fields if n != "pk" and n not in names]
        if bad:
            raise CommandError(f"{model.__name__} has no field {', '.join(map(repr, bad))}. "
                               f"Fields: {', '.join(sorted(f.name for f in model._meta.concrete_fields))}.")
        lookups = {}
        for item in options["filter"]:
            key, sep, value = item.partition("=")
            if not sep:
                raise CommandError(f"--filter takes LOOKUP=VALUE, not {item!r}")
            lookups[key] = _parsed(value, key)
        ordering = [n for n in options["order"].split(",") if n]
        try:
            rows = FigureList(model._default_manager.order_by("pk"))
            if lookups:
                rows = rows.filter_by_figures(**lookups)
            if ordering:
                rows = rows.order_by_figures(*ordering)
            rows = rows.with_figures(*figures)
        except FieldError as e:
            raise CommandError(str(e)) from None
        out: Any = open(options["output"], "w", newline="", encoding="utf-8") if options["output"] else self.stdout._out
        try:
            self._write(rows, out, fields, figures, options)
        finally:
            if options["output"]:
                out.close()

    def _model(self, label: str) -> Any:
        try:
            return apps.get_model(label)
        except (LookupError, ValueError):
            with_figures = sorted(m._meta.label for m in apps.get_models() if declared_figures(m))
            raise CommandError(f"no model {label!r}. Models with figures: {', '.join(with_figures)}.") from None

    def _write(self, rows: FigureList, out: Any, fields: list[str], figures: list[str], options: Any) -> None:
        writer = csv.writer(out)
        writer.writerow(fields + figures)
        err: Any = self.stderr._out
        shown = {"yes": True, "no": False}.get(options["progress"])
        if shown is None:
            shown = err.isatty() and (bool(options["output"]) or not out.isatty())
        names = fields + figures
        with snapshot(rows.queryset.db):
            try:
                total = len(rows) if (rows._lookups or rows._ordering) else rows.queryset.count()
                progress = Progress(err, total, shown)
                if rows._lookups or rows._ordering:
                    pieces = in_pieces(rows)
                else:
                    pieces = _plain_pieces(rows)
                for piece in pieces:
                    writer.writerows([[_value(getattr(obj, n)) for n in names] for obj in piece])
                    progress.advance(len(piece))
                progress.close()
            except FieldError as e:
                raise CommandError(str(e)) from None


def _parsed(value: str, key: str) -> Any:
    """A --filter value: a list for __in and __range, numbers as Decimals."""
    from decimal import Decimal, InvalidOperation

    def one(text: str) -> Any:
        try:
            return int(text)
        except ValueError:
            pass
        try:
            return Decimal(text)
        except InvalidOperation:
            return text

    if key.endswith("__in") or key.endswith("__range"):
        return [one(v) for v in value.split(",")]
    return one(value)


def _plain_pieces(rows: FigureList) -> Any:
    """No figure order or filter: the rows in pieces straight from one query."""
    from models_control_django import prefetch_figures
    from models_control_django.lists import _pieces

    for piece in _pieces(rows.queryset):
        prefetch_figures(piece, *rows._page_figures or ())
        yield piece
