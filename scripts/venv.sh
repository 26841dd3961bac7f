# Sourced by scripts/demo and scripts/test. Creates or reuses the virtual env
# ($VENV, default .venv in the repo) with $PYTHON (a path, or a version such
# as 3.14 for scripts/interpreter), installs requirements-dev.txt and builds
# models_control from this checkout. Sets $repo and $py.
# MODELS_CONTROL_SKIP_INSTALL=1 reuses an existing env as it is.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VENV:-$repo/.venv}
py=$VENV/bin/python

if [ ! -x "$py" ]; then
    echo "==> creating virtual env $VENV"
    python=${PYTHON:-python3}
    # A version (PYTHON=3.14, 3.13-newest, 3.14-dbg) names what scripts/interpreter finds or installs.
    case $python in 3.*) python=$("$repo/scripts/interpreter" "$python") ;; esac
    "$python" -m venv "$VENV"
elif [ "${MODELS_CONTROL_SKIP_INSTALL:-}" = 1 ]; then
    return 0
fi

echo "==> installing requirements-dev.txt"
"$py" -m pip install --quiet --disable-pip-version-check -r "$repo/requirements-dev.txt"
echo "==> building and installing models_control"
"$py" -m pip install --quiet --disable-pip-version-check "$repo"
