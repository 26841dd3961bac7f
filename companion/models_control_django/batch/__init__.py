"""Figures for a whole list of instances in a fixed number of queries.

``prefetch_figures(instances, *names)`` has the module's own methods compute
every figure, one instance at a time, exactly as a read of the figure would;
what changes is who answers the host calls the methods make. The rooms:

- gate.py: whether the batch may stand in, decided once per batch for each
  model, manager, query set class, field, column and connection;
- tables.py: the grouped statements and what they answer for each key;
- driver.py: what the module's native answers (src/batch/) ask on a miss,
  and the run.

See docs/batching.md.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, TypeVar

from models_control_django.batch import driver
from models_control_django.batch.gate import CACHED as _CACHED
from models_control_django.batch.gate import FIGURE as _FIGURE
from models_control_django.batch.gate import kind as _kind
from models_control_django.batch.gate import plain_rows, unloaded
from models_control_django.figures import current_batch

M = TypeVar("M")

__all__ = ["aprefetch_figures", "prefetch_figures", "prefetch_loaded", "raw"]
# _kind, _FIGURE and _CACHED: what the admin asks of a name (admin.py).


def prefetch_figures(instances: Iterable[M], *names: str) -> list[M]:
    """Computes the named figures (every declared figure when none is named)
    of all the instances, and the figures they read, in a number of queries
    that does not depend on how many instances there are; each value is kept
    as the instance's cached figure. Returns the instances as a list.

    A figure that raises is left uncomputed, so that reading it raises as it
    would have. A database error ends the batch and propagates, unless it is
    that of a key the database refused, which fails its instance alone."""
    # A query set loaded here gives rows as its model's query does.
    return driver.prefetch(instances, names, unloaded(instances) and plain_rows(instances))


def prefetch_loaded(instances: list[Any], names: tuple[str, ...], plain: bool) -> None:
    """prefetch_figures for the rows a query set has just loaded, unchanged
    since: if plain, the batch hands them over where a method asks for them
    by id."""
    driver.prefetch(instances, names, plain)


def raw(connection: Any, statement: str, params: Any) -> tuple[Any, ...] | None:
    """The row the batch computing figures in this context answers for a
    raw single-key statement of the module's (``[key]`` as params), as the
    module's own raw SQL gets it; None when it does not answer it (no batch,
    another statement, another caller): then run it. For a rendition of the
    module's methods in plain Python, whose statements go through a
    connection of its own (the benchmark's)."""
    driver = current_batch.get()
    if driver is None or type(params) not in (list, tuple):
        return None
    found: tuple[Any, ...] | None = driver.native.raw(connection, statement, params)
    return found


async def aprefetch_figures(instances: Iterable[M], *names: str) -> list[M]:
    """prefetch_figures for async code, as aprefetch_related_objects is to
    prefetch_related_objects."""
    from asgiref.sync import sync_to_async

    return await sync_to_async(prefetch_figures)(instances, *names)
