from django.apps import AppConfig


class InventariosConfig(AppConfig):
    # The module's raw SQL names the tables inventarios_detalleventa and
    # inventarios_detallecompra, so the label must stay "inventarios".
    name = "inventarios"
    label = "inventarios"
    default_auto_field = "django.db.models.BigAutoField"
    verbose_name = "Inventarios"
