"""The package installs with pip into a fresh virtual environment, with no index, and works."""

from __future__ import annotations

import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent


@pytest.mark.skipif(not os.environ.get("QUORLANE_TEST_INSTALL"), reason="QUORLANE_TEST_INSTALL unset")
def test_pip_install_into_a_venv(tmp_path: Path, pool_dir: Path) -> None:
    env_dir = tmp_path / "venv"
    venv.create(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    # With the library of the source tree's own build, the installed package must find it
    # unaided.
    library = os.environ.get("QUORLANE_LIBRARY")
    if library and Path(library).resolve().parent == (PACKAGE.parent / "build").resolve():
        env.pop("QUORLANE_LIBRARY")
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(PACKAGE)], check=True, env=env,
                   cwd=tmp_path)
    script = (
        "import sys, quorlane\n"
        "assert quorlane.__file__.startswith(sys.prefix), quorlane.__file__\n"
        "with quorlane.Client(sys.argv[1]).open_or_create('p') as pool:\n"
        "    print(pool.append({'ok': True}).seq)\n"
    )
    out = subprocess.run([str(python), "-c", script, str(pool_dir)], check=True, env=env,
                         cwd=tmp_path, capture_output=True, text=True).stdout
    assert out == "1\n"
    assert list(env_dir.glob("lib/python3*/site-packages/quorlane/py.typed"))
