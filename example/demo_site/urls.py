from django.contrib import admin
from django.urls import path

from inventarios import views

urlpatterns = [
    path("", views.index, name="index"),
    path("ventas/", views.ventas, name="ventas"),
    path("ventas/<int:pk>/", views.venta, name="venta"),
    path("compras/", views.compras, name="compras"),
    path("clientes/", views.clientes, name="clientes"),
    path("admin/", admin.site.urls),
]
