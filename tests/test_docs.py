"""What the docs state that the companion holds too: tables kept in step with
the tables the code goes by."""

import re
from pathlib import Path

from models_control_django.contract import FIELD_KINDS, PURCHASE_LINES, SALE_LINES

DOCS = Path(__file__).resolve().parent.parent / "docs"


def section(text, heading):
    return text.split(f"\n{heading}\n", 1)[1].split("\n#", 1)[0]


def test_the_field_kinds_table_is_the_checks_table():
    where = {"the sale": "venta", "the purchase": "compra", f"`{SALE_LINES}` (raw SQL)": SALE_LINES,
             f"`{PURCHASE_LINES}` (raw SQL)": PURCHASE_LINES}
    kinds = {"`DecimalField`": "decimal", "`FloatField`": "float", "integer field": "integer",
             "`BooleanField`": "boolean", "text field": "text"}
    rows = re.findall(r"^\| (.+?) \| `(\w+)` \| (.+?) \|$", section((DOCS / "reference.md").read_text(),
                                                                  "### Field kinds"), re.M)
    documented = [(where.get(w) or re.fullmatch(r"rows of `(\w+)`", w).group(1), name,
                   frozenset(kinds[k] for k in may.split(", "))) for w, name, may in rows if w != "where"]
    assert documented == [(k.where, k.attribute, k.kinds) for k in FIELD_KINDS]


REPO = DOCS.parent


def project(key):
    """A value of pyproject.toml's [project] (tomllib is 3.11's)."""
    text = (REPO / "pyproject.toml").read_text().split("\n[project]\n", 1)[1].split("\n[", 1)[0]
    return re.search(rf'^{key} = (?:{{ text = )?"([^"]+)"', text, re.M).group(1)


def test_the_version_is_the_distributions():
    from importlib.metadata import version

    import models_control
    import models_control_django

    declared = project("version")
    assert models_control_django.__version__ == version("models_control") == declared
    # the module's namespace is its classes alone; its version is the distribution's
    assert not hasattr(models_control, "__version__")
    newest = re.search(r"^## (\S+)", (REPO / "CHANGELOG.md").read_text(), re.M).group(1)
    assert newest == declared


def test_the_licence_file_is_the_one_the_metadata_declares():
    from importlib.metadata import metadata

    declared = project("license")
    text = (REPO / "LICENSE").read_text()
    assert declared == "MIT" and text.startswith("MIT License\n")
    assert "Copyright (c) the models_control developers" in text
    assert metadata("models_control")["License"] == "MIT"


def test_the_readme_opens_with_the_example_and_the_suite():
    readme = (REPO / "README.md").read_text()
    first = re.search(r"```sh\n(.*?)```", readme, re.S)
    assert readme.index(first.group(0)) < readme.index("\n## ")  # before any section
    commands = [line.split()[0] for line in first.group(1).splitlines()]
    assert commands == ["scripts/serve", "scripts/test"]
    assert all((REPO / c).stat().st_mode & 0o111 for c in commands)
    assert "scripts/test" in (REPO / ".ci" / "run").read_text()


def test_the_locale_table_gives_the_texts_intcomma_makes():
    from django.contrib.humanize.templatetags.humanize import intcomma
    from django.utils import translation

    rows = re.findall(r'^\| `LANGUAGE_CODE = "([\w-]+)"`(?:[^(|]*\(([^)]*)\))? \| `(Bs [^`]+)`',
                      section((DOCS / "reference.md").read_text(), "### Locale settings"), re.M)
    assert [code for code, _, _ in rows] == ["es-ve", "de", "en-us"]
    for code, others, text in rows:
        for language in [code] + re.findall(r"`([\w-]+)`", others.split(":")[0]):
            with translation.override(language):
                assert f"Bs {intcomma(19111)},66" == text.replace("\\xa0", "\xa0"), language
