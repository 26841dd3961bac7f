"""The supported interpreter and Django pairs, each built from source in a fresh env.

Run through scripts/matrix, which installs nox and finds the interpreters.
"""

import nox

nox.options.default_venv_backend = "venv"
nox.options.reuse_existing_virtualenvs = False
nox.options.error_on_missing_interpreters = True

DJANGO = {"4.2": "django>=4.2,<5.0", "5.2": "django>=5.2,<5.3"}
PAIRS = [
    ("3.9", "4.2"),
    ("3.10", "4.2"),
    ("3.11", "4.2"),
    ("3.12", "4.2"),
    ("3.10", "5.2"),
    ("3.11", "5.2"),
    ("3.12", "5.2"),
    ("3.13", "5.2"),
]


@nox.session
@nox.parametrize("python,django", PAIRS,
                 ids=[f"py{p}-django{d}" for p, d in PAIRS])
def tests(session, django):
    """The whole suite on SQLite; the random host test with fewer examples than the main run."""
    # -C needs pip 22.1 or newer; the oldest interpreters ship an older one.
    session.install("--upgrade", "pip")
    session.install("-r", "requirements-test.txt", DJANGO[django])
    # A fresh build tree per session: nothing compiled for another env is reused.
    session.install("--no-cache-dir", "-C", f"build-dir={session.create_tmp()}/build", ".")
    session.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider", *session.posargs,
                env={"MODELS_CONTROL_DB": "sqlite", "HYPOTHESIS_PROFILE": "quick"})
