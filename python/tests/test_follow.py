"""Following a pool while another process appends; limits and deadlines."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import quorlane

APPENDER = """
import sys, quorlane
pool = quorlane.Client(sys.argv[1]).open("p")
print("ready", flush=True)
sys.stdin.readline()  # the follower's stream is open
for i in range(int(sys.argv[2])):
    pool.append({"i": i}, tags=["child"])
pool.close()
"""


def test_follow_sees_another_process_append(client: quorlane.Client, pool_dir: Path) -> None:
    count = 50
    with client.create("p") as pool:
        pool.append({"before": True})
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        child = subprocess.Popen(
            [sys.executable, "-c", APPENDER, str(pool_dir), str(count)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
        )
        try:
            assert child.stdout is not None and child.stdin is not None
            assert child.stdout.readline() == "ready\n"
            # new=True: only what is appended after the stream opens; the deadline bounds a
            # failing run.
            with pool.follow(new=True, max=count, timeout=60.0) as stream:
                child.stdin.write("go\n")
                child.stdin.flush()
                got = [m for m in stream]
        finally:
            assert child.wait(timeout=60) == 0
    assert [m.data["i"] for m in got] == list(range(count))
    assert [m.seq for m in got] == list(range(2, count + 2))
    assert all(m.tags == ("child",) for m in got)


def test_limits_and_deadline(client: quorlane.Client) -> None:
    with client.create("p") as pool:
        for i in range(5):
            pool.append({"i": i})
        assert [m.seq for m in pool.follow(since=2, max=2)] == [2, 3]
        assert [m.seq for m in pool.follow(max=0)] == []
        assert [m.seq for m in pool.follow(since=4, timeout=0.2)] == [4, 5]
        start = time.monotonic()
        assert list(pool.follow(new=True, timeout=0.2)) == []
        assert time.monotonic() - start >= 0.15
        # The stream keeps its own file: it outlives the pool object.
        stream = pool.follow(max=1)
    assert next(stream).seq == 1
    assert list(stream) == []
    stream.close()

