"""The companion's template tags."""
