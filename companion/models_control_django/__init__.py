"""Django companion of models_control: declared figures, system checks of the
host wiring, and figures for whole list pages.

Add "models_control_django" to INSTALLED_APPS for the checks; the figures
themselves work without it (manage.py check then says to add it).
"""

from importlib.metadata import PackageNotFoundError, version

from models_control_django.aio import afigure
from models_control_django.batch import aprefetch_figures, prefetch_figures
from models_control_django.checks import register_app_check
from models_control_django.figures import declared_figures, figure
from models_control_django.querysets import FiguresQuerySet, with_figures
from models_control_django.lists import FigureList, figure_totals, filter_by_figures, order_by_figures  # noqa: E402

try:
    # The module and the companion come in one distribution: one version. The
    # module's own namespace holds only what it computes with, so its version
    # is read the same way: importlib.metadata.version("models_control").
    __version__ = version("models_control")
except PackageNotFoundError:  # the companion's source put on the path without installing
    __version__ = "0+unknown"

__all__ = ["FiguresQuerySet", "afigure", "aprefetch_figures", "declared_figures", "figure", "prefetch_figures",
           "with_figures"]
__all__ += ["FigureList", "figure_totals", "filter_by_figures", "order_by_figures"]

register_app_check()
