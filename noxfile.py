"""The supported interpreter and Django pairs, each in a fresh env.

Run through scripts/matrix, which installs nox and puts each interpreter
(scripts/interpreter) on the PATH. Each pair builds the module from source,
or, when MODELS_CONTROL_WHEELS names a directory of wheels (scripts/wheels),
installs the one built for its interpreter, so that no interpreter's module is
compiled twice.
"""

import os
import pathlib
import re

import nox

nox.options.default_venv_backend = "venv"
nox.options.reuse_existing_virtualenvs = False
nox.options.error_on_missing_interpreters = True

DJANGO = {"5.2": "django>=5.2,<5.3", "6.0": "django>=6.0,<6.1", "6.1": "django>=6.1,<6.2"}
# Interpreters by their scripts/interpreter names: "3.13" is the first 3.13
# release (pyenv's 3.13.0), "3.13-newest" its newest patch release.
PAIRS = [
    ("3.10", "5.2"),
    ("3.11", "5.2"),
    ("3.12", "5.2"),
    ("3.13", "5.2"),
    ("3.14", "5.2"),
    ("3.12", "6.0"),
    ("3.13", "6.0"),
    ("3.14", "6.0"),
    ("3.12", "6.1"),
    ("3.13", "6.1"),
    ("3.13-newest", "6.1"),
    ("3.14", "6.1"),
    ("3.15", "6.1"),
]
# The suite on PostgreSQL with the newest Django; .ci/run starts the server.
NEWEST = ("3.13", "6.1")
# The suite under the debug interpreter (Py_DEBUG), the module built for its ABI.
DEBUG = ("3.14-dbg", "6.1")


def python(name):
    """nox's name for an interpreter: X.Y as it is, the others as scripts/matrix links them."""
    return name if re.fullmatch(r"3\.\d+", name) else f"python{name}"


def abi(session):
    """The wheel tag of the session's interpreter: cp313 for 3.13 and 3.13-newest."""
    return "cp" + re.match(r"(?:python)?3\.(\d+)", session.python).expand(r"3\1")


# The module must come from the env, never from a build tree or the checkout.
WHERE = """
import pathlib, sys, sysconfig
import django, models_control
where = pathlib.Path(models_control.__file__).resolve()
site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
assert where.parent == site and pathlib.Path(sys.prefix).resolve() in where.parents, \\
    f"models_control from {where}, not from {site}"
print(f"models_control from {where}; Django {django.get_version()}")
"""


def install(session, django, wheels=None):
    if wheels:
        tag = abi(session)
        found = sorted(pathlib.Path(wheels).glob(f"models_control-*-{tag}-{tag}-*.whl"))
        if len(found) != 1:
            session.error(f"{len(found)} wheels for {tag} in {wheels}: run scripts/wheels --build-only")
        # The wheel's own dependency, narrowed to the pair's Django series.
        constraints = pathlib.Path(session.create_tmp()) / "django.txt"
        constraints.write_text(DJANGO[django] + "\n")
        session.install(str(found[0]), "-r", "requirements-test.txt", "-c", str(constraints))
    else:
        session.install("-r", "requirements-test.txt", DJANGO[django])
        # A fresh build tree per session: nothing compiled for another env is reused.
        session.install("--no-cache-dir", "--config-settings", f"build-dir={session.create_tmp()}/build", ".")
    session.run("python", "-m", "pip", "check")
    session.run("python", "-c", WHERE, silent=False)


def pytest(session, db, profile="quick"):
    # Workers per pair: .ci/run gives each pair running beside others its share of the cores.
    workers = os.environ.get("MODELS_CONTROL_WORKERS", "auto")
    session.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                "-n", workers, "--dist", "worksteal", *session.posargs,
                env={"MODELS_CONTROL_DB": db, "HYPOTHESIS_PROFILE": profile})


@nox.session
@nox.parametrize("python,django", [(python(p), d) for p, d in PAIRS],
                 ids=[f"py{p}-django{d}" for p, d in PAIRS])
def tests(session, django):
    """The whole suite on SQLite; the random host test with fewer examples than the main run."""
    install(session, django, os.environ.get("MODELS_CONTROL_WHEELS"))
    pytest(session, "sqlite")


@nox.session(python=python(DEBUG[0]))
def debug(session):
    """The whole suite under the debug interpreter, on a module built from source for its ABI."""
    install(session, DEBUG[1])
    pytest(session, "sqlite")


@nox.session(python=NEWEST[0])
def postgres(session):
    """The whole suite on PostgreSQL (the libpq variables PGHOST etc.) with the newest Django."""
    if not os.environ.get("PGHOST"):
        session.error("set PGHOST, PGPORT, PGUSER and PGDATABASE: the server to create the test database on")
    install(session, NEWEST[1], os.environ.get("MODELS_CONTROL_WHEELS"))
    session.install("psycopg[binary]>=3.1")
    pytest(session, "postgres", profile="ci")
