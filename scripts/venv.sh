# Sourced by scripts/demo and scripts/test. Creates or reuses the virtual env
# ($VENV, default .venv in the repo) with $PYTHON (a path, or a version such
# as 3.14 for scripts/interpreter), installs requirements-dev.txt and builds
# models_control from this checkout. Sets $repo and $py.
# MODELS_CONTROL_SKIP_INSTALL=1 reuses an existing env as it is.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VENV:-$repo/.venv}
py=$VENV/bin/python

# install_rev PY REV DIR: models_control and its companion app as commit REV
# has them, built from a clean export of it into DIR and installed into PY's
# env, so that edits in progress in the working tree do not reach it. A build
# directory of its own: the default one is the checkout's, which the working
# tree's build and other revisions' builds use too.
install_rev() {
    rm -rf "$3" "$3-build" && mkdir -p "$3"
    git -C "$repo" archive "$2" | tar -x -C "$3"
    "$1" -m pip install --quiet --disable-pip-version-check --config-settings build-dir="$3-build" "$3"
}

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
