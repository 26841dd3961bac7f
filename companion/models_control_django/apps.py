from django.apps import AppConfig


class ModelsControlConfig(AppConfig):
    name = "models_control_django"
    label = "models_control_django"
    verbose_name = "models_control figures"

    def ready(self) -> None:
        # Registered here, not at import: these run only in projects that
        # install the app (without it, the package's import registers the
        # one check that says to add it).
        from django.core import checks

        from models_control_django.checks import TAG, check_database, check_figures, check_pages, check_texts

        checks.register(check_figures, TAG)
        checks.register(check_pages, TAG, checks.Tags.admin)
        checks.register(check_database, TAG, checks.Tags.database)
        # Tagged as Django's own checks of LANGUAGE_CODE are.
        checks.register(check_texts, checks.Tags.translation)
