"""Which language is active while a test measures. What a test leaves active
depends on the tests before it in its process: the test database's migrate
leaves the site's language active, an override of LANGUAGE_CODE leaves none,
translation.override the site's again."""

import contextlib
import sys

import pytest
from asgiref.local import Local
from django.conf import settings
from django.utils import translation
from django.utils.translation import trans_real


@contextlib.contextmanager
def active(site_language):
    """The site's language active for the block, or none, as in a request
    thread of a site without LocaleMiddleware (the example); what was active
    before is back afterwards."""
    saved = trans_real._active
    # A store of its own, as Django's test signal makes for a LANGUAGE_CODE override.
    trans_real._active = Local()
    try:
        if site_language:
            translation.activate(settings.LANGUAGE_CODE)
        yield
    finally:
        trans_real._active = saved


# With no language active, each get_language() on 3.10 leaves a cycle that
# holds its callers' frames, and with them their rows: asgiref's Local raises
# its AttributeError through a @contextmanager whose __exit__ frame, kept in the
# exception's traceback, holds the exception (CPython gh-87699; from 3.11
# __exit__ takes its frame out of the traceback).
STATES = [
    pytest.param(True, id="site language"),
    pytest.param(False, id="no language", marks=pytest.mark.xfail(
        sys.version_info < (3, 11), strict=True,
        reason="3.10: get_language() with no language active leaves its callers' frames in a cycle")),
]
