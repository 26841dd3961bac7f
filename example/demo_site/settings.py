"""Settings of the demo site that hosts the models_control mixins.

Environment:
  DJANGO_SECRET_KEY      secret key (required outside local development)
  DJANGO_DEBUG           "1" turns DEBUG on
  MODELS_CONTROL_DB      "postgres" to use PostgreSQL, anything else SQLite
  MODELS_CONTROL_SQLITE  path of the SQLite file (default: example/db.sqlite3)
  PGDATABASE, PGUSER, PGPASSWORD, PGHOST, PGPORT   PostgreSQL connection
"""

import os
from pathlib import Path
from typing import Any

BASE_DIR = Path(__file__).resolve().parent.parent

# DEV ONLY: this fallback is public; set DJANGO_SECRET_KEY for anything else.
SECRET_KEY = os.environ.get(
    "DJANGO_SECRET_KEY", "dev-only-insecure-models-control-demo-key"
)

DEBUG = os.environ.get("DJANGO_DEBUG") == "1"

ALLOWED_HOSTS = ["localhost", "127.0.0.1"]

INSTALLED_APPS = [
    # The admin at /admin/ and what it needs: users, sessions, messages and
    # its stylesheets.
    "django.contrib.admin",
    "django.contrib.auth",
    "django.contrib.sessions",
    "django.contrib.messages",
    "django.contrib.staticfiles",
    "django.contrib.contenttypes",
    # Optional: models_control imports intcomma from it for its display
    # texts whether or not the app is installed.
    "django.contrib.humanize",
    # Checks of the figures' wiring (manage.py check) and batched list pages.
    "models_control_django",
    "inventarios",
]

MIDDLEWARE: list[str] = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
    "django.contrib.messages.middleware.MessageMiddleware",
]

ROOT_URLCONF = "demo_site.urls"

TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "APP_DIRS": True,
        "OPTIONS": {
            "context_processors": [
                "django.template.context_processors.request",
                "django.contrib.auth.context_processors.auth",
                "django.contrib.messages.context_processors.messages",
            ],
        },
    }
]

DATABASES: dict[str, dict[str, Any]]
if os.environ.get("MODELS_CONTROL_DB") == "postgres":
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.postgresql",
            "NAME": os.environ.get("PGDATABASE", "models_control"),
            "USER": os.environ.get("PGUSER", ""),
            "PASSWORD": os.environ.get("PGPASSWORD", ""),
            "HOST": os.environ.get("PGHOST", "127.0.0.1"),
            "PORT": os.environ.get("PGPORT", ""),
            # Behind PgBouncer in transaction mode (MODELS_CONTROL_PGBOUNCER=1):
            # a server-side cursor (QuerySet.iterator()) would outlive the
            # transaction that holds it on the server (docs/deployment.md).
            "DISABLE_SERVER_SIDE_CURSORS": os.environ.get("MODELS_CONTROL_PGBOUNCER") == "1",
        }
    }
else:
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.sqlite3",
            "NAME": os.environ.get("MODELS_CONTROL_SQLITE") or BASE_DIR / "db.sqlite3",
        }
    }

DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"

STATIC_URL = "static/"

# Django's default, which the test suite's expected texts are written for:
# intcomma groups with commas, so the display texts read "Bs 3,650,00"
# (models_control.W004, silenced below). A shop sets its own language, e.g.
# "es-ve" ("Bs 3\xa0650,00"), or a formats module with THOUSAND_SEPARATOR = ".".
LANGUAGE_CODE = "en-us"
SILENCED_SYSTEM_CHECKS = ["models_control.W004"]
TIME_ZONE = "UTC"
USE_I18N = True
USE_TZ = True
# intcomma groups digits by the active locale (en-us: commas) in any case;
# this only keeps other numbers that templates print ungrouped. The pages
# write each figure as str() of the value, not through localisation.
USE_THOUSAND_SEPARATOR = False
