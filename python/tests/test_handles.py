"""Handles are released deterministically, and the texts are the C interface's own."""

from __future__ import annotations

import gc
import os
import subprocess
from pathlib import Path

import pytest

import quorlane


def _open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_no_descriptor_leaks_over_many_cycles(client: quorlane.Client, pool_dir: Path) -> None:
    client.create("p").close()
    gc.collect()
    before = _open_descriptors()
    for i in range(1000):
        with client.open("p") as pool:
            if i % 100 == 0:
                pool.append({"i": i})
                with pool.follow(max=1) as stream:
                    next(stream)
        with quorlane.Client(pool_dir) as other:
            other.open_or_create("p").close()
    assert _open_descriptors() == before


def test_dropped_objects_release_their_handles(client: quorlane.Client) -> None:
    client.create("p").close()
    gc.collect()
    before = _open_descriptors()
    for _ in range(50):
        pool = client.open("p")
        del pool  # no close: the finaliser releases it as the last reference goes
    assert _open_descriptors() == before


@pytest.mark.skipif(not os.environ.get("QUORLANE_CLI"), reason="needs the command (QUORLANE_CLI)")
def test_texts_match_the_command(client: quorlane.Client, pool_dir: Path) -> None:
    cli = os.environ["QUORLANE_CLI"]
    with client.create("p") as pool:
        appended = pool.append({"z": 1, "a": [1.5, "é"], "u": "\u0001"}, tags=["x"])
    printed = subprocess.run([cli, "--dir", str(pool_dir), "get", "p", "1"], check=True,
                             capture_output=True, text=True).stdout
    assert printed == appended.json + "\n"
    version = subprocess.run([cli, "--version"], check=True, capture_output=True,
                             text=True).stdout
    assert version.strip() == "quorlane " + quorlane.__version__
