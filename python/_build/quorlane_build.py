"""A build backend (PEP 517) that packs the pure-Python package into a wheel with the standard
library alone. It also records the build tree beside this source tree, the package's last
place to look for libquorlane."""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional

HERE = Path(__file__).resolve().parent.parent  # the python/ directory
PACKAGE = "quorlane"


def _project() -> Dict[str, str]:
    text = (HERE / "pyproject.toml").read_text("utf-8")
    section = text.split("[project]", 1)[1]
    fields = dict(re.findall(r'^(\w[\w-]*)\s*=\s*"([^"]*)"', section, re.M))
    return {k: fields[k] for k in ("name", "version", "description", "requires-python")}


def _metadata() -> str:
    p = _project()
    return (
        "Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
        % (p["name"], p["version"], p["description"], p["requires-python"])
    )


def _dist_info() -> str:
    p = _project()
    return "%s-%s.dist-info" % (p["name"], p["version"])


def _files() -> Dict[str, bytes]:
    files = {}
    for path in sorted((HERE / PACKAGE).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.name != "_origin.py":
            files[path.relative_to(HERE).as_posix()] = path.read_bytes()
    build_tree = HERE.parent / "build"
    files[PACKAGE + "/_origin.py"] = (
        '"""Written at build time: the build tree of the source this package came from."""\n'
        "BUILD_TREE = %r\n" % (str(build_tree) if build_tree.is_dir() else None)
    ).encode("utf-8")
    return files


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[dict] = None) -> str:
    target = Path(metadata_directory, _dist_info())
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata(), "utf-8")
    return target.name


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    p = _project()
    name = "%s-%s-py3-none-any.whl" % (p["name"], p["version"])
    dist_info = _dist_info()
    entries = dict(_files())
    entries[dist_info + "/METADATA"] = _metadata().encode("utf-8")
    entries[dist_info + "/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: quorlane_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    record = [_record_line(n, d) for n, d in entries.items()] + [dist_info + "/RECORD,,"]
    entries[dist_info + "/RECORD"] = ("\n".join(record) + "\n").encode("utf-8")
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for entry, data in entries.items():
            whl.writestr(entry, data)
    return name


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    p = _project()
    base = "%s-%s" % (p["name"], p["version"])
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for rel in ["pyproject.toml", "README.md", "_build/quorlane_build.py"] + [
            path.relative_to(HERE).as_posix()
            for path in sorted((HERE / PACKAGE).rglob("*"))
            if path.is_file() and "__pycache__" not in path.parts and path.name != "_origin.py"
        ]:
            tar.add(str(HERE / rel), arcname=base + "/" + rel)
        pkg_info = _metadata().encode("utf-8")
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(pkg_info)
        tar.addfile(info, io.BytesIO(pkg_info))
    return name
