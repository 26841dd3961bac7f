from django.apps import AppConfig


class ModelsControlConfig(AppConfig):
    name = "models_control_django"
    label = "models_control_django"
    verbose_name = "models_control figures"
