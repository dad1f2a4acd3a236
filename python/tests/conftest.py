"""Fixtures: a scratch pool directory per test, whose pools' semaphores are removed after it."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path
from typing import Iterator

import pytest

import quorlane


def _unlink_semaphores(directory: Path) -> None:
    # Every append posts a named semaphore of the pool's canonical path; the library never
    # removes one, so tests do, for the pools they made.
    for path in directory.rglob("*"):
        if path.is_file():
            digest = hashlib.sha256(os.fsencode(os.path.realpath(path))).hexdigest()
            try:
                os.unlink("/dev/shm/sem.qrln-" + digest)
            except OSError:
                pass


@pytest.fixture
def pool_dir(tmp_path: Path) -> Iterator[Path]:
    yield tmp_path
    _unlink_semaphores(tmp_path)


@pytest.fixture
def client(pool_dir: Path) -> Iterator[quorlane.Client]:
    with quorlane.Client(pool_dir) as c:
        yield c
