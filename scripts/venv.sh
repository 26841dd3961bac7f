# Sourced by scripts/demo and scripts/test. Creates or reuses the virtual env
# ($VENV, default .venv in the repo), installs requirements-dev.txt and builds
# models_control from this checkout. Sets $repo and $py.
# MODELS_CONTROL_SKIP_INSTALL=1 reuses an existing env as it is.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VENV:-$repo/.venv}
py=$VENV/bin/python

if [ ! -x "$py" ]; then
    echo "==> creating virtual env $VENV"
    "${PYTHON:-python3}" -m venv "$VENV"
elif [ "${MODELS_CONTROL_SKIP_INSTALL:-}" = 1 ]; then
    return 0
fi

echo "==> installing requirements-dev.txt"
"$py" -m pip install --quiet --disable-pip-version-check -r "$repo/requirements-dev.txt"
echo "==> building and installing models_control"
"$py" -m pip install --quiet --disable-pip-version-check "$repo"
