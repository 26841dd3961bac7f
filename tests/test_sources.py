"""Disciplines of the C++ sources and of the built library."""

import pathlib
import re
import shutil
import subprocess

import pytest

import models_control

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".h"})


def test_sources_are_present():
    assert any(p.name == "ref.h" for p in SOURCES)


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_references_are_released_only_by_the_owner(path):
    # Ref in common/ref.h owns every strong reference; a bare decref elsewhere
    # is a double free or a leak waiting to happen.
    if path.name == "ref.h":
        return
    text = path.read_text()
    assert not re.search(r"\bPy_X?DECREF\s*\(", text), f"bare decref in {path.name}"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
def test_only_the_entry_point_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", models_control.__file__],
                         capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert exported == {"PyInit_models_control"}
