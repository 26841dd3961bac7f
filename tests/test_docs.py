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
