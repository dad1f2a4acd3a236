"""What the package does as the command does: filters, follow's counts, export, list, remove."""

from __future__ import annotations

import fcntl
import io
import json
import os
import signal
import subprocess
import sys
import warnings
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Dict, List

import pytest

import quorlane

ROWS: List[Dict[str, Any]] = [
    {"level": "info", "n": 1, "user": {"id": 1}},
    {"level": "error", "n": 2, "user": {"id": 2}, "items": [{"sku": "A"}]},
    {"level": "error", "n": 3, "msg": "disk full"},
    {"level": "warn", "n": 4},
]
TAGS = [("a",), ("a", "b"), ("b",), ()]


@pytest.fixture
def pool(client: quorlane.Client) -> Any:
    with client.create("p") as p:
        for row, tags in zip(ROWS, TAGS):
            p.append(row, tags=tags)
        yield p


@pytest.mark.parametrize(
    "options, seqs",
    [
        ({"where": '.level == "error"'}, [2, 3]),
        ({"where": ['.level == "error"', ".n > 2"]}, [3]),
        ({"where": '.level == "error" and has(.items)'}, [2]),
        ({"where": '.items[0].sku == "A"'}, [2]),
        ({"where": '.msg ~ "^disk"'}, [3]),
        ({"where": ".user.id != 1"}, [2, 3, 4]),
        ({"tags": ["a"]}, [1, 2]),
        ({"tags": ["a", "b"]}, [1, 2, 3]),
        ({"tags": ["a", "b"], "all_tags": True}, [2]),
        ({"tags": ["a", "b"], "any_tag": True}, [1, 2, 3]),
        ({"no_tags": ["b"]}, [1, 4]),
        ({"tags": ["b"], "where": ".n >= 3"}, [3]),
        ({"last": 2}, [3, 4]),
        ({"last": 10}, [1, 2, 3, 4]),
        ({"since": 3}, [3, 4]),
        ({"max": 1, "where": '.level == "error"'}, [2]),
    ],
)
def test_follow_filters(pool: quorlane.Pool, options: Dict[str, Any], seqs: List[int]) -> None:
    # An end already past: what is held, without waiting.
    options["until_time"] = pool.info().newest_timestamp_ns
    with pool.follow(**options) as f:
        assert [m.seq for m in f] == seqs


def test_filter_object_and_bad_expressions(pool: quorlane.Pool) -> None:
    f = quorlane.Filter('.level == "error"')
    assert [f.matches(pool.get(s)) for s in (1, 2)] == [False, True]
    assert f.matches(pool.get_lite3(2)) and f.matches(pool.get_json(3))
    with pytest.raises(quorlane.Usage) as caught:
        quorlane.Filter(".level = 1")
    assert caught.value.offset == 7
    assert "at byte 8 of '.level = 1'" in caught.value.message
    with pytest.raises(quorlane.Usage):
        list(pool.follow(where="level", timeout=0.1))


def test_times_bound_what_follow_reads(pool: quorlane.Pool) -> None:
    info = pool.info()
    assert info.newest_timestamp_ns is not None and info.oldest_timestamp_ns is not None
    # An end in the past reads what is held and stops without waiting (no timeout given).
    assert [m.seq for m in pool.follow(until_time=info.newest_timestamp_ns)] == [1, 2, 3, 4]
    assert [m.seq for m in pool.follow(until_time=info.oldest_timestamp_ns)] == [1]
    later = datetime.now(timezone.utc) + timedelta(hours=1)
    assert list(pool.follow(since_time=later, timeout=0.2)) == []
    assert [m.seq for m in pool.follow(since_time=info.newest_timestamp_ns, timeout=0.2)] == [4]


def test_follow_reports_messages_dropped_before_it_read_them(client: quorlane.Client) -> None:
    with client.create("small", size=65536) as pool:
        for i in range(3000):
            pool.append({"i": i, "pad": "x" * 40})
        oldest = pool.info().oldest_seq
        assert oldest is not None and oldest > 1
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            f = pool.follow(since=1, max=1)
            assert next(f).seq == oldest
        assert f.dropped == oldest - 1
        assert [w.category for w in caught] == [quorlane.DroppedWarning]
        assert "messages 1 to %d were dropped" % (oldest - 1) in str(caught[0].message)
        with pytest.raises(quorlane.Dropped) as dropped:
            next(pool.follow(since=1, on_drop="raise"))
        assert (dropped.value.first, dropped.value.last) == (1, oldest - 1)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            quiet = pool.follow(since=1, max=1, on_drop="ignore")
            assert next(quiet).seq == oldest and quiet.dropped == oldest - 1


FOLLOWER = """
import sys, quorlane
pool = quorlane.Client(sys.argv[1]).open("p")
f = pool.follow(new=True)
try:
    print("waiting", flush=True)  # inside: the signal may come at once
    next(f)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_ends_a_wait_without_a_message(client: quorlane.Client, pool_dir: Path) -> None:
    client.create("p").close()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(
        [sys.executable, "-c", FOLLOWER, str(pool_dir)], stdout=subprocess.PIPE, text=True, env=env
    )
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "waiting\n"
        child.send_signal(signal.SIGINT)
        # Nothing is ever appended: before, the wait went on until a message came.
        out, _ = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
    assert out == "interrupted\n"


def test_export_writes_lines_that_import_reads(pool: quorlane.Pool) -> None:
    out = io.StringIO()
    assert pool.export(out, where='.level == "error"') == 2
    lines = out.getvalue().splitlines()
    assert [json.loads(line)["seq"] for line in lines] == [2, 3]
    assert lines[0] == pool.get_json(2)
    data = io.StringIO()
    assert pool.export(data, since=4, data_only=True) == 1
    assert data.getvalue() == '{"level":"warn","n":4}\n'
    assert pool.export(io.StringIO(), tags=["zzz"]) == 0


def test_errors_carry_what_the_command_says(pool: quorlane.Pool, client: quorlane.Client) -> None:
    with pytest.raises(quorlane.NotFound) as missing:
        pool.get(10**9)
    assert missing.value.held == (1, 4)
    assert "message 1000000000 not found (the pool holds 1 to 4)" in str(missing.value)
    assert missing.value.message == "message not found"
    with pytest.raises(quorlane.AlreadyExists) as exists:
        client.create("p")
    assert isinstance(exists.value, quorlane.IoError)


def test_list_and_remove(client: quorlane.Client, pool_dir: Path) -> None:
    for name in ("b", "a"):
        client.create(name).close()
    (pool_dir / "not-a-pool.quorlane").write_bytes(b"hello")
    assert client.list_pools() == ["a", "b", "not-a-pool"]
    with pytest.raises(quorlane.Usage):
        client.remove("not-a-pool")
    with open(pool_dir / "a.quorlane", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # as an appender holds it
        with pytest.raises(quorlane.Busy):
            client.remove("a")
        client.remove("a", force=True)
    assert client.list_pools() == ["b", "not-a-pool"]
    with pytest.raises(quorlane.NotFound):
        client.remove("a")
    assert quorlane.list_pools(pool_dir) == ["b", "not-a-pool"]


def test_quorlane_dir_is_the_default_directory(pool_dir: Path, monkeypatch: Any) -> None:
    monkeypatch.setenv("QUORLANE_DIR", str(pool_dir))
    with quorlane.Client() as c:
        assert c.pool_dir == str(pool_dir)
        c.create("env").close()
    assert (pool_dir / "env.quorlane").exists()
    assert quorlane.list_pools() == ["env"]
    assert quorlane.default_pool_dir() == str(pool_dir)
