"""What scripts/load-test, scripts/gevent-check and scripts/page-load share: a throwaway
PostgreSQL cluster on loopback (run as the postgres user when we are root,
since the server refuses root), the example site set up on it with a
generated shop, the figures every page must show computed beforehand in
this plain process, and fetching and parsing a page of the served site.

Imported by those scripts from the project's env, with the repo's
example/ and tests/ on sys.path once setup_site() has run."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HOST = "127.0.0.1"
ROOT = os.geteuid() == 0


def free_port(first: int, count: int = 200) -> int:
    for port in range(first, first + count):
        with socket.socket() as s:
            # As the servers bind: a port whose last connections are in TIME_WAIT is free.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((HOST, port))
            except OSError:
                continue
            return port
    sys.exit(f"no free port in {first}..{first + count - 1}")


def workdir(prefix: str) -> str:
    """A directory under /tmp that the postgres user can write, whatever TMPDIR is."""
    work = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    if ROOT:
        shutil.chown(work, "postgres")
    return work


def tail(path: str, lines: int = 30) -> str:
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


class Cluster:
    """A PostgreSQL cluster of its own in work/data, listening on HOST:port only."""

    def __init__(self, pgbin: str, work: str, port: int, max_connections: int = 200):
        self.pgbin, self.work, self.port = pgbin, work, port
        self.data = os.path.join(work, "data")
        self.log = os.path.join(work, "server.log")
        self.max_connections = max_connections

    def _run(self, tool: str, *args: str) -> None:
        cmd = [os.path.join(self.pgbin, tool), *args]
        if ROOT:
            cmd = ["runuser", "-u", "postgres", "--", *cmd]
        subprocess.run(cmd, check=True, timeout=60, stdout=subprocess.DEVNULL)

    def create(self, dbname: str) -> None:
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "--encoding=UTF8", "--no-locale")
        self.start()
        self._run("createdb", "-h", HOST, "-p", str(self.port), "-U", "postgres", dbname)

    def start(self) -> None:
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "30", "-o",
                  f"-c listen_addresses={HOST} -p {self.port} -c unix_socket_directories={self.work} "
                  f"-c max_connections={self.max_connections}", "start")

    def stop(self, mode: str = "fast") -> None:
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", "30", "stop")

    def running(self) -> bool:
        return os.path.exists(os.path.join(self.data, "postmaster.pid"))

    def env(self, dbname: str) -> dict[str, str]:
        """What the example's settings read to reach this cluster's database."""
        return {"MODELS_CONTROL_DB": "postgres", "PGHOST": HOST, "PGPORT": str(self.port), "PGUSER": "postgres",
                "PGPASSWORD": "", "PGDATABASE": dbname}

    def query(self, dbname: str, sql: str):
        """One value, on a connection of its own (not the site's)."""
        import psycopg

        with psycopg.connect(host=HOST, port=self.port, user="postgres", dbname=dbname, connect_timeout=5) as c:
            return c.execute(sql).fetchone()[0]


def site_env(repo: str, cluster: Cluster, dbname: str) -> dict[str, str]:
    """The environment a server of the example site runs in."""
    env = dict(os.environ, **cluster.env(dbname), DJANGO_SETTINGS_MODULE="demo_site.settings",
               PYTHONPATH=os.pathsep.join([os.path.join(repo, "example"), os.path.join(repo, "tests"),
                                           os.environ.get("PYTHONPATH", "")]))
    env.pop("DJANGO_DEBUG", None)
    return env


def setup_site(repo: str, env: dict[str, str], sales: int) -> dict[str, dict[int, dict[str, str]]]:
    """Migrates the database, loads a generated shop of `sales` sales and
    returns the figures every page must show, {path: {row id: {figure:
    text}}}, computed here one instance at a time: the sales, purchases and
    clients lists, batched and per instance (?batch=0), and each sale's page."""
    os.environ.update(env)
    sys.path[:0] = [os.path.join(repo, "example"), os.path.join(repo, "tests")]
    import django

    django.setup()
    from django.core.management import call_command
    from django.db import connection

    call_command("migrate", verbosity=0)
    import shops
    from inventarios import figures
    from inventarios.models import Cliente, Compra, Venta

    shops.load(sales)

    def per_instance(model, shown):
        return {o.pk: {f.name: str(getattr(o, f.name)) for f in shown} for o in model.objects.order_by("id")}

    lists = {"/ventas/": per_instance(Venta, figures.SALE), "/compras/": per_instance(Compra, figures.PURCHASE),
             "/clientes/": per_instance(Cliente, figures.CLIENT)}
    expected = {}
    for path, rows in lists.items():
        expected[path] = expected[path + "?batch=0"] = rows
    for pk, row in lists["/ventas/"].items():
        expected[f"/ventas/{pk}/"] = {pk: row}
    connection.close()  # this process holds no session while the server runs
    return expected


def fetch(url: str, timeout: float) -> tuple[int, dict[str, str], dict[int, dict[str, str]] | None]:
    """(status, headers, figures of the page or None when it is not a 200).
    Refused, reset and timed-out requests raise OSError."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            body, status, headers = r.read().decode(), r.status, dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), None
    return status, headers, figures_of(body)


def figures_of(body: str) -> dict[int, dict[str, str]]:
    """The figures a page shows, {row id: {figure: text}}."""
    from test_pages import Figures

    parser = Figures()
    parser.feed(body)
    return parser.rows


def wrong(path: str, rows: dict | None, expected: dict) -> str | None:
    """What is wrong with a page's figures, or None."""
    want = expected[path]
    if rows == want:
        return None
    rows = rows or {}
    bad = [pk for pk in want if rows.get(pk) != want[pk]]
    extra = sorted(set(rows) - set(want))
    return f"{path}: wrong figures in rows {bad[:5]}" + (f", unexpected rows {extra[:5]}" if extra else "")


def gunicorn(repo: str, port: int, options: list[str], app: str, env: dict[str, str],
             log: str, python: str = sys.executable) -> subprocess.Popen:
    """gunicorn of python's env (this one's by default) serving `app` from
    repo's example/ on HOST:port, its output in log."""
    from gunicorn.config import KNOWN_SETTINGS

    # Its control socket is one path under $HOME for every server: two
    # servers of two checks at once would take each other's.
    if any(s.name == "control_socket_disable" for s in KNOWN_SETTINGS):
        options = [*options, "--no-control-socket"]
    return subprocess.Popen(
        [os.path.join(os.path.dirname(python), "gunicorn"), "--chdir", os.path.join(repo, "example"),
         "--bind", f"{HOST}:{port}", *options, app],
        env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)


def wait_up(url: str, server: subprocess.Popen, seconds: float, log: str) -> None:
    """Until url answers 200; exits when the server dies or the time is up."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if fetch(url, 5)[0] == 200:
                return
        except OSError:
            pass
        if time.monotonic() > deadline or server.poll() is not None:
            sys.exit(f"the server did not come up; see {log}\n{tail(log)}")
        time.sleep(0.2)
