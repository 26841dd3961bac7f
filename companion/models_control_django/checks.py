"""System checks of the host wiring (manage.py check).

The module finds the figures it reads by attribute name, the models it is given
by what it queries, and the line tables by their fixed names; none of that is
seen before a page runs the figure. These checks hold every figure a model
serves against the table of what its method reads (contract.py), and the
admin's and list views' figure options against the figures the models serve.
Hints say the fix in full: the package ships no other documentation.
"""

from __future__ import annotations

import difflib
import inspect
from collections import Counter, defaultdict
from dataclasses import dataclass
from functools import cached_property
from typing import Any, Iterable, Mapping, Sequence

from django.apps import apps
from django.conf import settings
from django.core import checks
from django.core.exceptions import FieldDoesNotExist
from django.db import DatabaseError, connections, models
from django.db.models.query import ModelIterable
from django.utils.functional import cached_property as django_cached_property

import models_control
from models_control_django.contract import (
    CONTRACTS,
    FIELD_KINDS,
    MIXINS,
    MODEL_PARAMETERS,
    PURCHASE_LINES,
    SALE_LINES,
    SERVED_BY,
    SUBTRACTED,
    Contract,
    contract_of,
    method_names,
    side,
)
from models_control_django.figures import figure, registry, resolve

TAG = checks.Tags.models
APP = "models_control_django"

ROLES = {
    "Venta": "the sale model",
    "DetalleVenta": "the sale-line model",
    "Tipo_Pago": "the payment-type model",
    "DetallePago": "the sale-payment model",
    "DetallePagoCompra": "the purchase-payment model",
    "Empresa": "the company model",
    "Cliente": "the client model",
}
LINE_MODELS = {SALE_LINES: "DetalleVenta", PURCHASE_LINES: "DetalleCompra"}


@dataclass(frozen=True)
class Wired:
    """One figure a model serves: declared, or a cached_property or property over a method."""

    model: type
    name: str
    contract: Contract
    kind: str  # "figure", "cached_property" or "property"
    declared: figure[Any] | None = None

    @property
    def label(self) -> str:
        return f"{self.name} ({self.contract.qualname})"


def _mixins(model: type) -> dict[str, type]:
    found = {}
    for klass in model.__mro__:
        if getattr(models_control, klass.__name__, None) is klass and klass.__name__ in MIXINS:
            found[klass.__name__] = klass
    return found


def _method_behind(function: Any, model: type) -> Contract | None:
    """The method a getter wires: the method itself, or the one module method its code names."""
    contract = contract_of(function)
    if contract is not None:
        return contract
    code = getattr(function, "__code__", None)
    names = set(code.co_names) & method_names() if code is not None else set()
    if len(names) != 1:
        return None
    name = names.pop()
    for mixin in _mixins(model).values():
        if name in vars(mixin):
            return contract_of(vars(mixin)[name])
    return None


def _by_owner(missing: dict[tuple[Any, str], list[Wired]]) -> list[tuple[Any, dict[str, list[Wired]], list[Wired]]]:
    """(owner, name) -> readers regrouped per owner: its missing names with their
    readers, and all its readers once each, in order."""
    by_owner: dict[Any, dict[str, list[Wired]]] = defaultdict(dict)
    for (owner, name), readers in missing.items():
        by_owner[owner][name] = readers
    return [(owner, names, list(dict.fromkeys(w for ws in names.values() for w in ws)))
            for owner, names in by_owner.items()]


def wired_figures(model: type) -> list[Wired]:
    """Every figure the model serves, by its nearest class attribute of each name."""
    seen: set[str] = set()
    found = []
    for klass in model.__mro__:
        if klass in (models.Model, object) or klass.__name__ in MIXINS and klass.__module__ == "models_control":
            continue
        for name, value in vars(klass).items():
            if name in seen:
                continue
            seen.add(name)
            if isinstance(value, figure):
                contract = contract_of(value.method)
                if contract is not None:
                    found.append(Wired(model, name, contract, "figure", value))
            elif isinstance(value, (cached_property, django_cached_property)):
                contract = _method_behind(_getter(value), model)
                if contract is not None:
                    found.append(Wired(model, name, contract, "cached_property"))
            elif isinstance(value, property):
                contract = _method_behind(value.fget, model)
                if contract is not None:
                    found.append(Wired(model, name, contract, "property"))
    return found


def _getter(value: Any) -> Any:
    """The function a cached property computes with: functools keeps it as
    func, Django's as real_func (its func is a stand-in until __set_name__)."""
    return getattr(value, "real_func", None) or value.func


def _is_cached(value: Any) -> bool:
    return isinstance(value, (cached_property, django_cached_property))


def _models(app_configs: Sequence[Any] | None) -> list[type]:
    if app_configs is None:
        return list(apps.get_models())
    return [m for app in app_configs for m in app.get_models()]


def _has_attribute(model: type, name: str) -> bool:
    try:
        model._meta.get_field(name)  # type: ignore[attr-defined]
        return True
    except FieldDoesNotExist:
        return hasattr(model, name)


def _has_field(model: type, name: str) -> bool:
    try:
        return bool(model._meta.get_field(name).concrete)  # type: ignore[attr-defined]
    except FieldDoesNotExist:
        return False


def _names(items: Iterable[str]) -> str:
    quoted = [f"'{i}'" for i in dict.fromkeys(items)]
    return quoted[0] if len(quoted) == 1 else ", ".join(quoted[:-1]) + " and " + quoted[-1]


def _figures(wired: Iterable[Wired]) -> str:
    return ", ".join(w.label for w in wired)


def _model_figures(wired: Iterable[Wired]) -> str:
    """Figures of several models: each with its model's name."""
    return ", ".join(f"{w.model.__name__}.{w.label}" for w in wired)


def _the_figures(wired: Sequence[Wired], verb: str, models: bool = False) -> str:
    """"the figure X reads" or "the figures X, Y read"."""
    names = _model_figures(wired) if models else _figures(wired)
    return f"the figure {names} {verb}s" if len(wired) == 1 else f"the figures {names} {verb}"


def _is_model(value: Any) -> bool:
    return isinstance(value, type) and issubclass(value, models.Model)


def _label(value: Any) -> str:
    return value._meta.label if _is_model(value) else getattr(value, "__qualname__", repr(value))


def _did_you_mean(reference: str, model: type) -> str:
    labels = [m._meta.label for m in registry(model).get_models()]
    close = difflib.get_close_matches(reference, labels, n=1, cutoff=0.6)
    return f" Did you mean '{close[0]}'?" if close else ""


def _serving_hint(model: type, attribute: str, mixin: str, figures: list[Wired]) -> str:
    server = SERVED_BY.get((side(mixin), attribute))
    if (side(mixin), attribute) == ("venta", "total_cd"):
        return ("total_cd is the total to collect in local currency: add it as a field, or, when nothing is "
                "withheld, as a cached_property returning self.total_cd_sin_ret.")
    if server is None:
        return f"Add a field or a figure named '{attribute}' to {model.__name__}."
    misnamed = [w.name for w in figures if w.contract.qualname == server]
    if misnamed:
        return (f"{model.__name__}.{misnamed[0]} computes {server}, and the other figures read it as "
                f"'{attribute}': rename it to '{attribute}' (or serve '{attribute}' too, e.g. a "
                f"cached_property returning self.{misnamed[0]}).")
    return f"Serve it as {attribute} = figure({server}, ...) on {model.__name__}, or as a field."


def check_figures(app_configs: Sequence[Any] | None = None, **kwargs: Any) -> list[checks.CheckMessage]:
    return figure_messages(_models(app_configs))


def figure_messages(models: Iterable[type], databases: Sequence[str] | None = None,
                    routers: Sequence[Any] | None = None) -> list[checks.CheckMessage]:
    """The static checks of the figures these models serve; databases and
    routers default to the settings' DATABASES and DATABASE_ROUTERS."""
    messages: list[checks.CheckMessage] = []
    everything = [w for model in models for w in wired_figures(model)]
    by_model: dict[type, list[Wired]] = defaultdict(list)
    for w in everything:
        by_model[w.model].append(w)
    for model, wired in by_model.items():
        messages += _instance_attributes(model, wired)
        for w in wired:
            messages += _mixin_of(w)
            if w.kind == "property":
                messages.append(checks.Warning(
                    f"{model.__name__}.{w.name} is a plain property over {w.contract.qualname}: it runs its "
                    "queries at every read, and every figure that reads it runs them again.",
                    hint=f"Declare it as {w.name} = figure({w.contract.qualname}, ...) from "
                         "models_control_django, or wrap the getter in a cached_property "
                         "(functools' or django.utils.functional's).",
                    obj=model, id="models_control.W001"))
    messages += _arguments(everything)
    messages += _field_kinds(everything)
    messages += _mixed_subtractions(everything)
    messages += _tables(everything)
    messages += _several_databases(everything, list(settings.DATABASES) if databases is None else databases,
                                   settings.DATABASE_ROUTERS if routers is None else routers)
    return messages


def _instance_attributes(model: type, wired: list[Wired]) -> list[checks.CheckMessage]:
    missing: dict[str, list[Wired]] = defaultdict(list)
    for w in wired:
        for attribute in w.contract.instance:
            if not _has_attribute(model, attribute):
                missing[attribute].append(w)
    return [checks.Error(
        f"{model.__name__} has no attribute '{attribute}', which {_the_figures(readers, 'read')}.",
        hint=_serving_hint(model, attribute, readers[0].contract.mixin, wired)
        + " The figures find each other by these names.",
        obj=model, id="models_control.E001") for attribute, readers in missing.items()]


def _mixin_of(w: Wired) -> list[checks.CheckMessage]:
    if w.contract.mixin in _mixins(w.model):
        return []
    twin = [f"{m}.{w.contract.name}" for m in _mixins(w.model) if f"{m}.{w.contract.name}" in CONTRACTS]
    return [checks.Error(
        f"{w.model.__name__}.{w.name} computes {w.contract.qualname}, but {w.model.__name__} does not derive "
        f"from {w.contract.mixin}: the method would take it for a {side(w.contract.mixin)} instance.",
        hint=(f"Use {twin[0]}." if twin else f"Derive {w.model.__name__} from {w.contract.mixin}, or drop the figure."),
        obj=w.model, id="models_control.E008")]


class _Roles:
    """The host's own classes for each parameter, as its declared figures pass
    them, so that hints can name them ("inventarios.SaleLine", ShopConf)."""

    def __init__(self, everything: list[Wired]) -> None:
        self.seen: dict[str, Counter[Any]] = defaultdict(Counter)
        for w in everything:
            declared = w.declared.declared if w.declared is not None else ()
            if len(declared) == len(w.contract.parameters):
                for parameter, argument in zip(w.contract.parameters, declared):
                    value = _resolved(argument, w.model)
                    if parameter == "Conf" and value is not None or _is_model(value):
                        self.seen[parameter][value] += 1
            # the instance's own model is the one to pass as Venta or Cliente
            own = {"venta": "Venta", "cliente": "Cliente"}.get(side(w.contract.mixin))
            if own:
                self.seen[own][w.model] += 1

    def known(self, parameter: str, other_than: Any = None) -> Any:
        found = [c for c, _ in self.seen[parameter].most_common() if c is not other_than]
        return found[0] if found else None

    def argument(self, parameter: str, other_than: Any = None) -> str:
        """How to write the argument in a declaration: "'app.Model'", the Conf's name, or the parameter."""
        known = self.known(parameter, other_than)
        if known is None:
            return parameter
        return f'"{known._meta.label}"' if _is_model(known) else _label(known)

    def described(self, parameter: str, other_than: Any = None) -> str:
        """"the sale-payment model, inventarios.SalePayment here"."""
        known = self.known(parameter, other_than)
        role = ROLES.get(parameter, parameter)
        return f"{role}, {_label(known)} here" if known is not None else role


def _arguments(everything: list[Wired]) -> list[checks.CheckMessage]:
    messages: list[checks.CheckMessage] = []
    roles = _Roles(everything)
    conf_missing: dict[tuple[int, str], list[Wired]] = defaultdict(list)
    confs: dict[int, Any] = {}
    company_missing: dict[tuple[Any, str], list[Wired]] = defaultdict(list)
    unresolved: list[tuple[Wired, str, str, Exception]] = []
    resolved_labels: set[str] = set()
    for w in everything:
        if w.declared is None:
            continue  # a getter's arguments are its own code's
        contract, declared = w.contract, w.declared.declared
        if len(declared) != len(contract.parameters):
            messages.append(checks.Error(
                f"{w.model.__name__}.{w.name} gives {contract.qualname} {len(declared)} argument"
                f"{'s' if len(declared) != 1 else ''}; it takes {len(contract.parameters)}"
                f"{': ' + ', '.join(contract.parameters) if contract.parameters else ''}.",
                hint=f"Declare {w.name} = figure({contract.qualname}"
                     f"{''.join(', ' + roles.argument(p) for p in contract.parameters)}), the classes in "
                     "the order the method takes them.",
                obj=w.model, id="models_control.E003"))
            continue
        for parameter, argument in zip(contract.parameters, declared):
            if isinstance(argument, str):
                try:
                    reference, argument = argument, resolve(argument, registry(w.model))
                except (LookupError, ValueError) as e:
                    unresolved.append((w, parameter, argument, e))
                    continue
                resolved_labels.add(_label_of(reference))
            if parameter == "Conf":
                confs[id(argument)] = argument
                for name in contract.conf:
                    if not callable(getattr(argument, name, None)):
                        conf_missing[(id(argument), name)].append(w)
                continue
            if parameter not in MODEL_PARAMETERS:
                continue
            if not _is_model(argument) or not hasattr(argument, "objects"):
                messages.append(checks.Error(
                    f"{w.model.__name__}.{w.name} passes {_label(argument)} as {parameter}, which is not a "
                    "model class with an 'objects' manager.",
                    hint=f"As {parameter}, pass {roles.described(parameter, argument)}: the class or "
                         f"'app_label.Model', in the order {', '.join(contract.parameters)}.",
                    obj=w.model, id="models_control.E004"))
                continue
            use = contract.models[parameter]
            if parameter == "Empresa":
                for name in use.rows:
                    if not _has_attribute(argument, name):
                        company_missing[(argument, name)].append(w)
                continue
            lacking = [f for f in use.fields if not _has_field(argument, f)]
            lacking += [r for r in use.rows if not _has_attribute(argument, r)]
            if lacking:
                messages.append(checks.Error(
                    f"{w.model.__name__}.{w.name} passes {_label(argument)} as {parameter}, and "
                    f"{contract.qualname} uses its {_names(lacking)}, which {argument.__name__} does not have"
                    f"{(' as a field' if len(lacking) == 1 else ' as fields') if not use.rows else ''}.",
                    hint=f"{parameter} is {roles.described(parameter, argument)}: pass that model, or give "
                         f"{argument.__name__} {_names(lacking)}.",
                    obj=w.model, id="models_control.E005"))
    messages += _unresolved(unresolved, resolved_labels)
    for conf_id, uncalled, readers in _by_owner(conf_missing):
        conf = _label(confs[conf_id])
        messages.append(checks.Error(
            f"{conf} has no callable {_names(uncalled)}, which "
            f"{_the_figures(readers, 'call', models=True)}.",
            hint=f"Give {conf} each of them as a callable taking one argument (the figures call it with \"\"); "
                 "the balances call valor_cobro_mc and valor_cambio_mc at the start of every balance.",
            obj=readers[0].model, id="models_control.E006"))
    for company, unread, readers in _by_owner(company_missing):
        messages.append(checks.Error(
            f"{company._meta.label} is passed as Empresa and has no {_names(unread)}, which "
            f"{_the_figures(readers, 'read', models=True)} on its first row.",
            hint=f"Add {_names(unread)} to {company.__name__} (fields, or properties), or pass the company "
                 "model.",
            obj=company, id="models_control.E007"))
    return messages


def _label_of(reference: str) -> str:
    return reference.split(".")[0]


def _unresolved(found: list[tuple[Wired, str, str, Exception]],
                resolved_labels: set[str]) -> list[checks.CheckMessage]:
    """E002: one message per reference, or one for all the references to an
    app label of which no model resolves (an app relabelled as a whole)."""
    messages: list[checks.CheckMessage] = []
    by_label: dict[str, list[tuple[Wired, str, str, Exception]]] = defaultdict(list)
    for item in found:
        by_label[_label_of(item[2])].append(item)
    grouped = [label for label, items in by_label.items() if len(items) > 1 and label not in resolved_labels]
    for w, parameter, reference, e in found:
        if _label_of(reference) in grouped:
            continue
        messages.append(checks.Error(
            f"{w.model.__name__}.{w.name} names {parameter} as '{reference}', which is no installed model ({e}).",
            hint="A lazy reference is 'app_label.ModelName', with the label of the app that "
                 f"defines {ROLES.get(parameter, parameter)}.{_did_you_mean(reference, w.model)}",
            obj=w.model, id="models_control.E002"))
    for label in grouped:
        items = by_label[label]
        figures = list(dict.fromkeys(f"{w.model.__name__}.{w.name}" for w, *_ in items))
        names = list(dict.fromkeys(reference.split(".", 1)[1] for _, _, reference, _ in items))
        home = _app_with(names, items[0][0].model)
        if home is not None:
            hint = (f"The app '{home}' defines {_names(names)}: write the references as "
                    f"{_names(f'{home}.{n}' for n in names)}, or give that app the label '{label}' "
                    f"(AppConfig.label = '{label}')")
            hint += ", which the raw SQL's table names need too." if label == "inventarios" else "."
        else:
            hint = ("Write each reference as 'app_label.ModelName' with the label of the app that defines the "
                    "model (AppConfig.label, which defaults to the last part of the app's package name).")
        messages.append(checks.Error(
            f"{len(items)} lazy references name models of the app label '{label}', and none of them is "
            f"installed: {_names(f'{label}.{n}' for n in names)}, in the figures {', '.join(figures)}.",
            hint=hint, obj=items[0][0].model, id="models_control.E002"))
    return messages


def _app_with(names: list[str], model: type) -> str | None:
    """The label of the one app that defines a model of each of these names."""
    wanted = {n.lower() for n in names}
    found = [app.label for app in registry(model).get_app_configs()
             if wanted <= {m._meta.model_name for m in app.get_models()}]
    return found[0] if len(found) == 1 else None


def _needed_tables(everything: list[Wired]) -> dict[str, tuple[dict[str, None], list[Wired]]]:
    tables: dict[str, tuple[dict[str, None], list[Wired]]] = {}
    for w in everything:
        for table, columns in w.contract.sql.items():
            cols, readers = tables.setdefault(table, ({}, []))
            cols.update(dict.fromkeys(columns))
            readers.append(w)
    return tables


def _table_models(table: str, model: type) -> list[Any]:
    return [m for m in registry(model).get_models() if m._meta.db_table == table and not m._meta.proxy]


def _line_model(table: str, columns: Iterable[str], model: type, roles: _Roles) -> Any:
    """The host's model for a line table it lacks: the one model with all the
    columns, else the sale-line model its figures pass."""
    having = [m for m in registry(model).get_models() if not m._meta.proxy and set(columns) <= _columns(m)]
    if len(having) == 1:
        return having[0]
    return roles.known("DetalleVenta") if table == SALE_LINES else None


def _tables(everything: list[Wired]) -> list[checks.CheckMessage]:
    messages: list[checks.CheckMessage] = []
    roles = _Roles(everything)
    for table, (columns, readers) in _needed_tables(everything).items():
        owners = _table_models(table, readers[0].model)
        if not owners:
            app, model = table.split("_", 1)
            line = _line_model(table, columns, readers[0].model, roles)
            name = line.__name__ if line is not None else LINE_MODELS[table]
            messages.append(checks.Error(
                f"T{_the_figures(readers, 'run', models=True)[1:]} raw SQL on the table '{table}', and no "
                "installed model has that table.",
                hint=f"Django names a model's table '<app label>_<model name in lower case>', and the "
                     f"statements name '{table}': define the line model {name} in an app whose "
                     f"label is '{app}' (AppConfig.label, which defaults to the package's last name), or set "
                     f"Meta.db_table = '{table}' on {name if line is not None else 'the line model'}.",
                obj=readers[0].model, id="models_control.E010"))
            continue
        best = min(owners, key=lambda m: len(set(columns) - _columns(m)))
        lacking = [c for c in columns if c not in _columns(best)]
        if lacking:
            messages.append(checks.Error(
                f"{best._meta.label} has the table '{table}' but no column {_names(lacking)}, which the raw "
                f"SQL of {_model_figures(r for r in readers if set(r.contract.sql[table]) & set(lacking))} reads.",
                hint=f"Give {best.__name__} fields with those column names ({_names(columns)} in all).",
                obj=best, id="models_control.E011"))
    return messages


_KINDS = ((models.BooleanField, "boolean"), (models.DecimalField, "decimal"), (models.FloatField, "float"),
          (models.IntegerField, "integer"), (models.CharField, "text"), (models.TextField, "text"))


def _kind_of(model: type, attribute: str) -> tuple[Any, str | None]:
    """A concrete field and its kind; (None, None) for anything else, which is not judged."""
    try:
        field = model._meta.get_field(attribute)  # type: ignore[attr-defined]
    except FieldDoesNotExist:
        return None, None
    if not field.concrete or field.is_relation:
        return None, None
    return field, next((kind for klass, kind in _KINDS if isinstance(field, klass)), None)


def _a(word: str) -> str:
    return f"an {word}" if word[0] in "AEIOU" else f"a {word}"


def _field_kinds(everything: list[Wired]) -> list[checks.CheckMessage]:
    """E009: fields of a kind the figures cannot compute with."""
    found: dict[tuple[Any, str], tuple[Any, Any, list[Wired]]] = {}

    def note(model: Any, rule: Any, w: Wired) -> None:
        field, kind = _kind_of(model, rule.attribute)
        if kind is not None and kind not in rule.kinds:
            found.setdefault((model, rule.attribute), (rule, field, []))[2].append(w)

    for w in everything:
        contract = w.contract
        declared = w.declared.declared if w.declared is not None else ()
        for rule in FIELD_KINDS:
            if rule.where == side(contract.mixin) and rule.attribute in contract.instance:
                note(w.model, rule, w)
            elif rule.where in contract.sql and rule.attribute in contract.sql[rule.where]:
                for owner in _table_models(rule.where, w.model):
                    note(owner, rule, w)
            elif rule.where in contract.models and len(declared) == len(contract.parameters):
                use = contract.models[rule.where]
                if rule.attribute in use.rows + use.fields:
                    argument = _resolved(declared[contract.parameters.index(rule.where)], w.model)
                    if _is_model(argument):
                        note(argument, rule, w)
    return [checks.Error(
        f"{model.__name__}.{attribute} is {_a(type(field).__name__)}, and {_the_figures(readers, 'use', models=True)} "
        f"it: {rule.why}.",
        hint=f"Make {model.__name__}.{attribute} a {rule.field}.",
        obj=model, id="models_control.E009") for (model, attribute), (rule, field, readers) in found.items()]


def _mixed_subtractions(everything: list[Wired]) -> list[checks.CheckMessage]:
    """E009: two fields one figure subtracts, one a Decimal and the other a float."""
    found: dict[tuple[Any, str, str], list[Wired]] = defaultdict(list)
    for w in everything:
        contract = w.contract
        declared = w.declared.declared if w.declared is not None else ()
        for parameter, minuend, subtrahend in SUBTRACTED:
            use = contract.models.get(parameter)
            if use is None or minuend not in use.rows or len(declared) != len(contract.parameters):
                continue
            model = _resolved(declared[contract.parameters.index(parameter)], w.model)
            kinds = {_kind_of(model, minuend)[1], _kind_of(model, subtrahend)[1]} if _is_model(model) else set()
            if kinds == {"decimal", "float"}:
                found[(model, minuend, subtrahend)].append(w)
    messages: list[checks.CheckMessage] = []
    for (model, minuend, subtrahend), readers in found.items():
        one, other = (_kind_of(model, n)[0] for n in (minuend, subtrahend))
        messages.append(checks.Error(
            f"{model.__name__}.{minuend} is {_a(type(one).__name__)} and {model.__name__}.{subtrahend} "
            f"{_a(type(other).__name__)}, and {_the_figures(readers, 'subtract', models=True)} the one from the "
            "other: a Decimal and a float do not mix (TypeError).",
            hint="Make both DecimalFields (or both FloatFields).",
            obj=model, id="models_control.E009"))
    return messages


def _several_databases(everything: list[Wired], aliases: Sequence[str],
                       routers: Sequence[Any]) -> list[checks.CheckMessage]:
    """W003: the figures query the default database whatever database an instance came from."""
    if not everything or (len(aliases) < 2 and not routers):
        return []
    models_ = list(dict.fromkeys(w.model.__name__ for w in everything))
    layout = (f"{len(aliases)} databases are configured ({_names(aliases)})" if len(aliases) > 1
              else "DATABASE_ROUTERS is set")
    return [checks.Warning(
        f"{layout}, and the figures of {', '.join(models_)} do not follow an instance's database: they query "
        "through Model.objects (the database the routers choose for reading, 'default' without a router) and "
        "run their raw SQL on django.db.connection, always 'default', also for an instance loaded with .using().",
        hint="Keep the models the figures read in the default database, or read figures only of instances "
             "loaded from it; once that holds, add 'models_control.W003' to SILENCED_SYSTEM_CHECKS.",
        obj=everything[0].model, id="models_control.W003")]


def _columns(model: type) -> set[str]:
    return {f.column for f in model._meta.local_concrete_fields}  # type: ignore[attr-defined]


def check_database(app_configs: Sequence[Any] | None = None, databases: Sequence[str] | None = None,
                   **kwargs: Any) -> list[checks.CheckMessage]:
    if not databases:
        return []
    # Django's test runner checks the test databases it has just migrated,
    # before any test runs: their rows are the tests' to make, so the company
    # row is looked for only in a real database.
    return database_messages(_models(app_configs), databases, rows=not _testing())


def _testing() -> bool:
    """Whether Django's test environment is set up (setup_test_environment(),
    which the test runner and pytest-django call before they make the test
    databases)."""
    from django.test import utils

    return hasattr(getattr(utils, "_TestState", None), "saved_data")


def database_messages(models: Iterable[type], databases: Sequence[str],
                      rows: bool = True) -> list[checks.CheckMessage]:
    """The checks of the figures' tables and, if rows, company row in these databases."""
    everything = [w for model in models for w in wired_figures(model)]
    tables = _needed_tables(everything)
    companies = list(dict.fromkeys(
        a for w in everything if w.declared is not None and "Empresa" in w.contract.parameters
        and len(w.declared.declared) == len(w.contract.parameters)
        for a in [_resolved(w.declared.declared[w.contract.parameters.index("Empresa")], w.model)] if _is_model(a)))
    messages: list[checks.CheckMessage] = []
    if not tables and not companies:
        return messages
    for alias in databases:
        connection = connections[alias]
        try:
            # migrate runs these checks before it applies anything: while any
            # migration is pending, a missing table or row may be its work,
            # and an error here would stop it.
            if _pending_migrations(connection):
                continue
            with connection.cursor() as cursor:
                present = set(connection.introspection.table_names(cursor))
                for table, (columns, readers) in tables.items():
                    if table not in present:
                        lacking = list(columns)
                        text = f"Database '{alias}' has no table '{table}'"
                    else:
                        description = connection.introspection.get_table_description(cursor, table)
                        have = {c.name for c in description}
                        lacking = [c for c in columns if c not in have]
                        text = f"The table '{table}' of database '{alias}' has no column {_names(lacking or ['-'])}"
                    if lacking:
                        owner = (_table_models(table, readers[0].model) or [readers[0].model])[0]
                        messages.append(checks.Error(
                            f"{text}, which the raw SQL of "
                            f"{_model_figures(r for r in readers if set(r.contract.sql[table]) & set(lacking))} reads.",
                            obj=owner,
                            hint=f"Migrate the line model that owns '{table}' (manage.py migrate --database "
                                 f"{alias}), or, for an unmanaged model, create the table with those columns.",
                            id="models_control.E020"))
            for company in companies if rows else ():
                if not company._default_manager.db_manager(alias).exists():
                    messages.append(checks.Error(
                        f"The company table '{company._meta.db_table}' ({company._meta.label}) of database "
                        f"'{alias}' has no row: every balance, balance text and client text raises IndexError "
                        "until it has one.",
                        hint=f"Create the company row ({company.__name__}.objects.create(...), the admin, a "
                             "fixture or a data migration).",
                        obj=company, id="models_control.E021"))
        except DatabaseError as e:
            messages.append(checks.Error(
                f"Database '{alias}' could not be read for the figures' checks: {e}",
                hint="Check the connection settings and that the database is migrated.",
                id="models_control.E022"))
    return messages


def _resolved(argument: Any, model: type) -> Any:
    try:
        return resolve(argument, registry(model))
    except (LookupError, ValueError):
        return None


def _pending_migrations(connection: Any) -> int:
    """Unapplied migrations in the connection's database."""
    from django.db.migrations.executor import MigrationExecutor

    executor = MigrationExecutor(connection)
    return len(executor.migration_plan(executor.loader.graph.leaf_nodes()))


# --- the display texts' locale -------------------------------------------------

TEXTS = frozenset({"venta_property._get_resta_f", "compra_property._get_resta_f", "cliente_property._get_consumos",
                   "cliente_property._get_por_cancelar"})


def check_texts(app_configs: Sequence[Any] | None = None, **kwargs: Any) -> list[checks.CheckMessage]:
    return text_messages(_models(app_configs))


def text_messages(models: Iterable[type]) -> list[checks.CheckMessage]:
    """W004: the texts write a decimal comma after intcomma's integer part;
    a locale that groups thousands with a comma too makes 19111.66 read
    'Bs 19,111,66'. What the settings make of LANGUAGE_CODE is what intcomma
    gives wherever no other language is active (LocaleMiddleware may pick
    another per request, which settings cannot tell)."""
    from django.utils import formats, translation

    texts = [w for model in models for w in wired_figures(model) if w.contract.qualname in TEXTS]
    if not texts:
        return []
    language = settings.LANGUAGE_CODE
    with translation.override(language):
        separator = formats.get_format("THOUSAND_SEPARATOR", language, use_l10n=True)
        grouping = formats.get_format("NUMBER_GROUPING", language, use_l10n=True)
        sample = f"Bs {intcomma_of(19111)},66"
    if separator != "," or not grouping:
        return []
    return [checks.Warning(
        f"Under LANGUAGE_CODE '{language}' intcomma groups thousands with ',', the decimal separator the display "
        f"texts write too: a balance of 19111.66 reads '{sample}' in {_model_figures(texts[:3])}"
        f"{' and more' if len(texts) > 3 else ''}.",
        hint="The texts are written for a locale that groups with a point or a space ('es': 'Bs 19\xa0111,66', "
             "'de': 'Bs 19.111,66'): set LANGUAGE_CODE to the shop's language, or give yours a formats module "
             "(FORMAT_MODULE_PATH) whose THOUSAND_SEPARATOR is '.'; if the texts are meant so, add "
             "'models_control.W004' to SILENCED_SYSTEM_CHECKS.",
        obj=texts[0].model, id="models_control.W004")]


def intcomma_of(value: int) -> str:
    from django.contrib.humanize.templatetags.humanize import intcomma

    return str(intcomma(value))


# --- the admin and list views ----------------------------------------------------


def check_pages(app_configs: Sequence[Any] | None = None, **kwargs: Any) -> list[checks.CheckMessage]:
    chosen = set(_models(app_configs))
    admins = [(model, model_admin) for model, model_admin in _registered_admins() if model in chosen]
    views = [view for view in _url_views() if _view_model(view) in chosen]
    return page_messages(admins, views)


def _registered_admins() -> list[tuple[type, Any]]:
    if not apps.is_installed("django.contrib.admin"):
        return []
    from django.contrib.admin.sites import all_sites

    return [pair for site in list(all_sites) for pair in site._registry.items()]


def _url_views() -> list[type]:
    """The class-based views the URLconf serves (as_view() keeps view_class)."""
    from django.urls import URLResolver, get_resolver

    found: list[type] = []

    def walk(patterns: Iterable[Any]) -> None:
        for pattern in patterns:
            if isinstance(pattern, URLResolver):
                walk(pattern.url_patterns)
            else:
                view = getattr(pattern.callback, "view_class", None)
                if isinstance(view, type):
                    found.append(view)

    try:
        walk(get_resolver().url_patterns)
    except Exception:  # a broken URLconf is Django's own check to report
        return []
    return list(dict.fromkeys(found))


def _view_model(view: type) -> Any:
    """The model of the rows the view lists: its queryset's, which Django's
    get_queryset() prefers to its model, else its model."""
    queryset = getattr(view, "queryset", None)
    return queryset.model if isinstance(queryset, models.QuerySet) else getattr(view, "model", None)


def page_messages(admins: Iterable[tuple[type, Any]], views: Iterable[type]) -> list[checks.CheckMessage]:
    """The figure options of these (model, ModelAdmin) pairs and list views:
    names the batch refuses or leaves out, and module methods shown as columns."""
    from models_control_django.admin import FiguresAdminMixin
    from models_control_django.views import FiguresListMixin

    messages: list[checks.CheckMessage] = []
    for model, model_admin in admins:
        owner = type(model_admin).__name__
        chosen = getattr(model_admin, "list_figures", None)
        if isinstance(model_admin, FiguresAdminMixin) and isinstance(chosen, (list, tuple)):
            messages += _batched_names(model, chosen, f"{owner}.list_figures", "the changelist", type(model_admin))
        for option in ("list_display", "readonly_fields"):
            for item in getattr(model_admin, option, None) or ():
                messages += _method_shown(model, item, f"{owner}.{option}", type(model_admin))
    for view in views:
        model = _view_model(view)
        if issubclass(view, FiguresListMixin) and model is not None:
            messages += _batched_names(model, tuple(view.batched_figures), f"{view.__name__}.batched_figures",
                                       "the page", view)
            queryset = getattr(view, "queryset", None)
            if isinstance(queryset, models.QuerySet) and not issubclass(queryset._iterable_class, ModelIterable):
                messages.append(checks.Warning(
                    f"{view.__name__}.queryset gives rows that are no model instances (values() or values_list()): "
                    "the page's figures cannot be batched, and each runs its own queries.",
                    hint="List model instances (drop values()), or turn the batch off: get_batched_figures() "
                         "returning None.",
                    obj=view, id="models_control.W032"))
    return messages


def _class_attribute(model: type, name: str) -> tuple[bool, Any]:
    for klass in model.__mro__:
        if name in vars(klass):
            return True, vars(klass)[name]
    return False, None


def _cached_names(model: type) -> list[str]:
    return [n for klass in reversed(model.__mro__) for n, v in vars(klass).items() if _is_cached(v)]


def _batched_names(model: type, names: Iterable[Any], option: str, page: str,
                   obj: Any) -> list[checks.CheckMessage]:
    """E030 for a name the batch raises ValueError for, W030 for one it leaves out."""
    messages: list[checks.CheckMessage] = []
    for name in names:
        present, value = _class_attribute(model, name) if isinstance(name, str) else (False, None)
        if not present:
            close = difflib.get_close_matches(str(name), _cached_names(model), n=1, cutoff=0.6)
            messages.append(checks.Error(
                f"{option} names {name!r}, which {model.__name__} has no attribute of: {page} raises ValueError "
                "when it batches its rows.",
                hint=(f"Did you mean '{close[0]}'? " if close else "")
                + f"Name figures of {model.__name__} (figure(...) or a cached_property).",
                obj=obj, id="models_control.E030"))
        elif not _is_cached(value):
            what = ("a field" if _is_field(model, name) else
                    "a plain property" if isinstance(value, property) else "not a cached figure")
            messages.append(checks.Warning(
                f"{option} names '{name}', {what} of {model.__name__}, which the batch leaves out: only figures "
                "(figure(...) or a cached_property) keep a value to batch.",
                hint=f"Drop '{name}' from {option.split('.')[1]}, or serve it as a figure.",
                obj=obj, id="models_control.W030"))
    return messages


def _is_field(model: type, name: str) -> bool:
    try:
        model._meta.get_field(name)  # type: ignore[attr-defined]
        return True
    except FieldDoesNotExist:
        return False


def _method_shown(model: type, item: Any, option: str, obj: Any) -> list[checks.CheckMessage]:
    """E031/W031: a module method as a column or read-only field: the admin calls it with the row alone."""
    value = inspect.getattr_static(model, item, None) if isinstance(item, str) else item
    contract = contract_of(value)
    if contract is None:
        return []
    shown = f"'{item}'" if isinstance(item, str) else contract.qualname
    served = [w.name for w in wired_figures(model) if w.contract is contract]
    if served:
        hint = f"Show '{served[0]}', the figure {model.__name__} serves it as."
    else:
        roles = _Roles(wired_figures(model))
        hint = (f"Declare the figure, e.g. {contract.name.removeprefix('_get_').lstrip('_')} = "
                f"figure({contract.qualname}{''.join(', ' + roles.argument(p) for p in contract.parameters)}) "
                f"on {model.__name__}, and show that name.")
    if contract.parameters:
        return [checks.Error(
            f"{option} names {shown}, a method of models_control that takes {', '.join(contract.parameters)}: "
            "the admin calls it with the row alone, which raises TypeError.",
            hint=hint, obj=obj, id="models_control.E031")]
    return [checks.Warning(
        f"{option} names {shown}, a method of models_control: the admin calls it for every row, uncached and "
        "outside the batch, and heads it with the method's name.",
        hint=hint, obj=obj, id="models_control.W031")]


# --- without the app -------------------------------------------------------------


def check_app_installed(app_configs: Sequence[Any] | None = None, **kwargs: Any) -> list[checks.CheckMessage]:
    """W002, registered when the package is imported: the app's own checks
    are registered by its AppConfig, so without it nothing else is checked."""
    if apps.is_installed(APP):
        return []
    users = [m for m in _models(app_configs) if _mixins(m) or wired_figures(m)]
    if not users:
        return []
    return [checks.Warning(
        f"{APP} is not in INSTALLED_APPS, so manage.py check does not check the figures of "
        f"{', '.join(_label(m) for m in users)}.",
        hint=f"Add \"{APP}\" to INSTALLED_APPS: its checks name each wiring mistake before a page runs into it "
             "(the figures and the batch work either way).",
        obj=users[0], id="models_control.W002")]


def register_app_check() -> None:
    checks.register(check_app_installed, TAG)
