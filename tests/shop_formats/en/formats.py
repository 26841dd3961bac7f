# English with the thousands point the display texts are written for.
THOUSAND_SEPARATOR = "."
NUMBER_GROUPING = 3
