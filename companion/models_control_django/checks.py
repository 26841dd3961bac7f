"""System checks of the host wiring (manage.py check).

The module finds the figures it reads by attribute name, the models it is given
by what it queries, and the line tables by their fixed names; none of that is
seen before a page runs the figure. These checks hold every figure a model
serves against the table of what its method reads (contract.py).
"""

from __future__ import annotations

import difflib
from collections import defaultdict
from dataclasses import dataclass
from functools import cached_property
from typing import Any, Iterable, Sequence

from django.apps import apps
from django.core import checks
from django.core.exceptions import FieldDoesNotExist
from django.db import DatabaseError, connections, models

import models_control
from models_control_django.contract import (
    CONTRACTS,
    MIXINS,
    MODEL_PARAMETERS,
    PURCHASE_LINES,
    SALE_LINES,
    SERVED_BY,
    Contract,
    contract_of,
    method_names,
    side,
)
from models_control_django.figures import figure, registry, resolve

DOCS = "docs/reference.md"
TAG = "models_control"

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


def see(anchor: str) -> str:
    return f"See {DOCS}#{anchor}."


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
            elif isinstance(value, cached_property):
                contract = _method_behind(value.func, model)
                if contract is not None:
                    found.append(Wired(model, name, contract, "cached_property"))
            elif isinstance(value, property):
                contract = _method_behind(value.fget, model)
                if contract is not None:
                    found.append(Wired(model, name, contract, "property"))
    return found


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


def figure_messages(models: Iterable[type]) -> list[checks.CheckMessage]:
    """The static checks of the figures these models serve."""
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
                         "models_control_django, or wrap the getter in functools.cached_property. "
                         + see("declared-figures"),
                    obj=model, id="models_control.W001"))
    messages += _arguments(everything)
    messages += _tables(everything)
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
        + " The figures find each other by these names. " + see("the-host-contract"),
        obj=model, id="models_control.E001") for attribute, readers in missing.items()]


def _mixin_of(w: Wired) -> list[checks.CheckMessage]:
    if w.contract.mixin in _mixins(w.model):
        return []
    twin = [f"{m}.{w.contract.name}" for m in _mixins(w.model) if f"{m}.{w.contract.name}" in CONTRACTS]
    return [checks.Error(
        f"{w.model.__name__}.{w.name} computes {w.contract.qualname}, but {w.model.__name__} does not derive "
        f"from {w.contract.mixin}: the method would take it for a {side(w.contract.mixin)} instance.",
        hint=(f"Use {twin[0]}. " if twin else f"Derive {w.model.__name__} from {w.contract.mixin}, or drop the figure. ")
        + see("declared-figures"),
        obj=w.model, id="models_control.E008")]


def _arguments(everything: list[Wired]) -> list[checks.CheckMessage]:
    messages: list[checks.CheckMessage] = []
    conf_missing: dict[tuple[int, str], list[Wired]] = defaultdict(list)
    confs: dict[int, Any] = {}
    company_missing: dict[tuple[Any, str], list[Wired]] = defaultdict(list)
    for w in everything:
        if w.declared is None:
            continue  # a getter's arguments are its own code's
        contract, declared = w.contract, w.declared.declared
        if len(declared) != len(contract.parameters):
            messages.append(checks.Error(
                f"{w.model.__name__}.{w.name} gives {contract.qualname} {len(declared)} argument"
                f"{'s' if len(declared) != 1 else ''}; it takes {len(contract.parameters)}"
                f"{': ' + ', '.join(contract.parameters) if contract.parameters else ''}.",
                hint=f"Declare figure({contract.qualname}{''.join(', ' + p for p in contract.parameters)}). "
                     + see("declared-figures"),
                obj=w.model, id="models_control.E003"))
            continue
        for parameter, argument in zip(contract.parameters, declared):
            if isinstance(argument, str):
                try:
                    argument = resolve(argument, registry(w.model))
                except (LookupError, ValueError) as e:
                    messages.append(checks.Error(
                        f"{w.model.__name__}.{w.name} names {parameter} as '{argument}', "
                        f"which is no installed model ({e}).",
                        hint="A lazy reference is 'app_label.ModelName', with the label of the app that "
                             f"defines {ROLES.get(parameter, parameter)}.{_did_you_mean(argument, w.model)} "
                             + see("declared-figures"),
                        obj=w.model, id="models_control.E002"))
                    continue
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
                    hint=f"Pass {ROLES[parameter]} (the class or 'app_label.Model'), in the order "
                         f"{', '.join(contract.parameters)}. " + see("declared-figures"),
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
                    hint=f"{parameter} is {ROLES[parameter]}: pass that model, or give it "
                         f"{_names(lacking)}. " + see("the-host-contract"),
                    obj=w.model, id="models_control.E005"))
    for conf_id, uncalled, readers in _by_owner(conf_missing):
        messages.append(checks.Error(
            f"{_label(confs[conf_id])} has no callable {_names(uncalled)}, which "
            f"{_the_figures(readers, 'call', models=True)}.",
            hint="Give Conf each of them as a callable taking one argument (the figures call it with \"\"); "
                 "the balances call valor_cobro_mc and valor_cambio_mc at the start of every balance. "
                 + see("the-conf-callables"),
            obj=readers[0].model, id="models_control.E006"))
    for company, unread, readers in _by_owner(company_missing):
        messages.append(checks.Error(
            f"{company._meta.label} is passed as Empresa and has no {_names(unread)}, which "
            f"{_the_figures(readers, 'read', models=True)} on its first row.",
            hint=f"Add {_names(unread)} to {company.__name__} (fields, or properties), or pass the company "
                 "model. " + see("empresa-the-company"),
            obj=company, id="models_control.E007"))
    return messages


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


def _tables(everything: list[Wired]) -> list[checks.CheckMessage]:
    messages: list[checks.CheckMessage] = []
    for table, (columns, readers) in _needed_tables(everything).items():
        owners = _table_models(table, readers[0].model)
        if not owners:
            app, model = table.split("_", 1)
            messages.append(checks.Error(
                f"T{_the_figures(readers, 'run', models=True)[1:]} raw SQL on the table '{table}', and no "
                "installed model has that table.",
                hint=f"Django names a model's table '<app label>_<model name in lower case>', and the "
                     f"statements name '{table}': define the line model {LINE_MODELS[table]} in an app whose "
                     f"label is '{app}' (AppConfig.label, which defaults to the package's last name), or set "
                     f"Meta.db_table = '{table}' on the line model. " + see("the-inventarios-app-label"),
                obj=readers[0].model, id="models_control.E010"))
            continue
        best = min(owners, key=lambda m: len(set(columns) - _columns(m)))
        lacking = [c for c in columns if c not in _columns(best)]
        if lacking:
            messages.append(checks.Error(
                f"{best._meta.label} has the table '{table}' but no column {_names(lacking)}, which the raw "
                f"SQL of {_model_figures(r for r in readers if set(r.contract.sql[table]) & set(lacking))} reads.",
                hint=f"Give {best.__name__} fields with those column names ({_names(columns)} in all). "
                     + see("the-inventarios-app-label"),
                obj=best, id="models_control.E011"))
    return messages


def _columns(model: type) -> set[str]:
    return {f.column for f in model._meta.local_concrete_fields}  # type: ignore[attr-defined]


def check_database(app_configs: Sequence[Any] | None = None, databases: Sequence[str] | None = None,
                   **kwargs: Any) -> list[checks.CheckMessage]:
    if not databases:
        return []
    return database_messages(_models(app_configs), databases)


def database_messages(models: Iterable[type], databases: Sequence[str]) -> list[checks.CheckMessage]:
    """The checks of the figures' tables and company row in these databases."""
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
                                 f"{alias}), or, for an unmanaged model, create the table with those columns. "
                                 + see("the-inventarios-app-label"),
                            id="models_control.E020"))
            for company in companies:
                if not company._default_manager.db_manager(alias).exists():
                    messages.append(checks.Error(
                        f"The company table '{company._meta.db_table}' ({company._meta.label}) of database "
                        f"'{alias}' has no row: every balance, balance text and client text raises IndexError "
                        "until it has one.",
                        hint=f"Create the company row ({company.__name__}.objects.create(...), the admin, a "
                             "fixture or a data migration). " + see("empresa-the-company"),
                        obj=company, id="models_control.E021"))
        except DatabaseError as e:
            messages.append(checks.Error(
                f"Database '{alias}' could not be read for the figures' checks: {e}",
                hint="Check the connection settings and that the database is migrated. " + see("system-checks"),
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
