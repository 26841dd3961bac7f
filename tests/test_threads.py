"""Eight threads computing every figure at once get exactly what one thread gets."""

import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_eight_threads_agree_with_one(tmp_path):
    env = dict(os.environ, DJANGO_SETTINGS_MODULE="demo_site.settings", MODELS_CONTROL_DB="sqlite",
               MODELS_CONTROL_SQLITE=str(tmp_path / "shop.sqlite3"),
               PYTHONPATH=os.pathsep.join([str(ROOT / "example"), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(ROOT / "tests" / "threads_worker.py"), "5"], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    single = result["single"]
    # every figure of the sample computes, and the methods all ran
    assert single and not [k for k, v in single.items() if v[0] == "raised"]
    for i, figures in enumerate(result["threads"]):
        diff = {k: (single.get(k), figures.get(k)) for k in single.keys() | figures.keys()
                if single.get(k) != figures.get(k)}
        assert not diff, f"thread {i} differs: {dict(list(diff.items())[:5])}"
