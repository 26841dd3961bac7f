from django.contrib import admin
from django.urls import path

from inventarios import views

urlpatterns = [
    path("", views.index, name="index"),
    path("ventas/", views.ventas, name="ventas"),
    path("ventas/<int:pk>/", views.venta, name="venta"),
    path("compras/", views.compras, name="compras"),
    path("clientes/", views.clientes, name="clientes"),
    path("async/<str:kind>/", views.async_list, name="async_list"),
    path("async/ventas/<int:pk>/<str:name>/", views.async_figure, name="async_figure"),
    path("admin/", admin.site.urls),
]
