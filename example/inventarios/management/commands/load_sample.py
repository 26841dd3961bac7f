from django.core.management.base import BaseCommand

from inventarios import sample


class Command(BaseCommand):
    help = "Replace all rows of the inventarios app with the sample data."

    def handle(self, *args, **options):
        rows = sample.load()
        self.stdout.write(
            "Loaded 1 company, %d payment types, %d clients, %d sales, %d purchases."
            % (
                len(rows["tipos_pago"]),
                len(rows["clientes"]),
                len(rows["ventas"]),
                len(rows["compras"]),
            )
        )
