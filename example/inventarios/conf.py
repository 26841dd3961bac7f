"""Configuration callables that models_control calls with the empty string.

Each one reads the first company row at every call, so a change to the
company settings shows in the next figure without restarting anything.
"""


def _empresa():
    from inventarios.models import Empresa

    return Empresa.objects.all()[0]


class Conf:
    @staticmethod
    def simbol(_=""):
        return _empresa().simbolo

    @staticmethod
    def decimales_mc(_=""):
        return _empresa().decimales_mc

    @staticmethod
    def valor_cobro_mc(_=""):
        return _empresa().valor_cobro_mc

    @staticmethod
    def valor_cambio_mc(_=""):
        return _empresa().valor_cambio_mc
