# The demo is driven from management commands; it serves no pages.
urlpatterns = []
