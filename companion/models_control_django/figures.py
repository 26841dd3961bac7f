"""Declared figures: a model names the module's method behind each figure and
the classes it is called with, and the companion app can then list, check and
batch every figure of every model."""

from __future__ import annotations

import contextvars
from functools import cached_property
from typing import Any, Callable, Generic, TypeVar, overload

import models_control
from django.apps import apps

T = TypeVar("T")

#: A valid version tag of a class, 0 when it has none: the interpreter
#: changes it whenever the class or one of its bases changes, so a fact
#: computed from a class's attributes holds while its tag is the same.
type_tag: Callable[[type], int] = type(vars(models_control.venta_func)["_mm"])._type_tag

# Facts kept per class are dropped all at once past this many classes (made
# and thrown away by a test's isolated registries, say).
_KEPT_LIMIT = 1024


def kept(store: dict[Any, tuple[tuple[int, ...], Any]], key: Any, classes: tuple[type, ...],
         compute: Callable[..., Any], *args: Any) -> Any:
    """compute(*args), kept in store under key while the version tags of
    classes (everything the result depends on) stay the same; a class
    without a valid tag has it computed afresh every time."""
    tags = tuple(type_tag(c) if isinstance(c, type) else 0 for c in classes)  # read first: a change while computing leaves them stale
    found = store.get(key)
    if found is not None and found[0] == tags:
        return found[1]
    value = compute(*args)
    if 0 not in tags:
        if len(store) >= _KEPT_LIMIT:
            store.clear()
        store[key] = (tags, value)
    return value

# A model class, a lazy "app_label.Model" reference, or any other class the
# method receives (the Conf callables).
Argument = Any

# The batch computing figures in this context (its driver, set by
# models_control_django.batch): a figure read on one of its instances is
# computed there.
current_batch: contextvars.ContextVar[Any] = contextvars.ContextVar("models_control_django_batch", default=None)


class figure(cached_property[T], Generic[T]):
    """A figure computed once per instance by one of the module's methods.

    ``figure(venta_property._get_resta, Conf, "inventarios.Empresa",
    "inventarios.DetallePago")`` behaves exactly like ``cached_property`` over
    a getter that returns ``self._get_resta(Conf, Empresa, DetallePago)``: the
    first read computes it, the value is kept in the instance's ``__dict__``,
    and ``del instance.name`` drops it. Strings name models and are resolved
    through the app registry at the first computation (or by the checks).

    Unlike ``functools.cached_property`` before Python 3.12 it takes no lock:
    two threads reading it on two instances do not wait for each other, and
    two threads on one instance may both compute it, as with Django's
    ``cached_property``.
    """

    def __init__(self, method: Callable[..., T], *arguments: Argument) -> None:
        self.method = method
        self.declared = arguments
        self._resolved: tuple[Any, ...] | None = None
        self.owner: type | None = None
        super().__init__(self._compute)
        self.__doc__ = getattr(method, "__doc__", None)

    def _compute(self, instance: Any) -> T:
        return self.method(instance, *self.arguments)

    def __set_name__(self, owner: type, name: str) -> None:
        super().__set_name__(owner, name)
        self.owner = owner

    @property
    def arguments(self) -> tuple[Any, ...]:
        """The classes the method is called with, lazy references resolved."""
        resolved = self._resolved
        if resolved is None:
            resolved = tuple(resolve(a, registry(self.owner)) for a in self.declared)
            self._resolved = resolved
        return resolved

    @property
    def method_name(self) -> str:
        return getattr(self.method, "__name__", repr(self.method))

    @overload
    def __get__(self, instance: None, owner: type[Any] | None = None) -> figure[T]: ...
    @overload
    def __get__(self, instance: object, owner: type[Any] | None = None) -> T: ...
    def __get__(self, instance: Any, owner: type[Any] | None = None) -> Any:
        if instance is None:
            return self
        name = self.attrname
        if name is None:
            raise TypeError("Cannot use figure instance without calling __set_name__ on it.")
        try:
            cache = instance.__dict__
        except AttributeError:
            raise TypeError(f"No '__dict__' attribute on {type(instance).__name__!r} instance "
                            f"to cache {name!r} property.") from None
        if type(cache) is dict:
            # The usual case is a miss (the dict's value hides this descriptor):
            # tested, not raised and caught.
            if name in cache:
                return cache[name]
        else:
            try:
                return cache[name]
            except KeyError:
                pass
        batch = current_batch.get()
        value = self.method(instance, *self.arguments) if batch is None else batch.native.read(instance, self)
        cache[name] = value
        return value

    def __repr__(self) -> str:
        return f"<figure {self.attrname} = {self.method_name}{self.declared!r}>"


def registry(model: type | None) -> Any:
    """The app registry a model belongs to (a test's isolated one, or the project's)."""
    meta = getattr(model, "_meta", None)
    return getattr(meta, "apps", None) or apps


def resolve(argument: Argument, registry: Any = apps) -> Any:
    if isinstance(argument, str):
        if argument.count(".") != 1:
            raise ValueError(f"a figure's model reference must be 'app_label.Model', not {argument!r}")
        return registry.get_model(argument)
    return argument


def declared_figures(model: type) -> dict[str, figure[Any]]:
    """The figures a class declares or inherits, by attribute name, nearest class first."""
    return dict(figures_of(model))


_declared: dict[Any, tuple[tuple[int, ...], Any]] = {}


def figures_of(model: type) -> dict[str, figure[Any]]:
    """declared_figures(model), kept while the class's version tag holds (a
    change to the class or any base changes it): not to be changed."""
    return kept(_declared, model, (model,), _declared_figures, model)


def _declared_figures(model: type) -> dict[str, figure[Any]]:
    found: dict[str, figure[Any]] = {}
    for klass in reversed(model.__mro__):
        for name, value in vars(klass).items():
            if isinstance(value, figure):
                found[name] = value
            elif name in found:
                del found[name]  # overridden by something that is not a figure
    return found
