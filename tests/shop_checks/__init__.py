"""An app of another label than "inventarios", for the checks' tests: its
models get tables the module's raw SQL does not name."""
