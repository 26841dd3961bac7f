"""Figures read from async code, as Django's async ORM reads rows: the
figure's queries run in the thread that serves the sync parts of the
request (sync_to_async, thread_sensitive), never on the event loop."""

from __future__ import annotations

from typing import Any

from asgiref.sync import sync_to_async

_MISSING = object()


async def afigure(instance: Any, name: str) -> Any:
    """The figure (or any attribute) ``name`` of ``instance``, awaited: a value
    already computed, a prefetched figure among them, is returned at once;
    otherwise it is computed, with its queries, by sync_to_async and kept on
    the instance as a read of the figure keeps it. ``await afigure(sale,
    "resta")`` is ``sale.resta`` for an async view, where reading a figure not
    yet computed raises SynchronousOnlyOperation."""
    if not isinstance(name, str):
        raise TypeError(f"afigure() takes the figure's name, not {type(name).__name__}")
    value = instance.__dict__.get(name, _MISSING) if hasattr(instance, "__dict__") else _MISSING
    if value is not _MISSING:
        return value
    return await sync_to_async(getattr, thread_sensitive=True)(instance, name)
