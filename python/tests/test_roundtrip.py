"""Appends and reads: dicts and JSON texts, tags, times, lite3 frames, information."""

from __future__ import annotations

import json
from datetime import timedelta, timezone
from pathlib import Path

import pytest

import quorlane


@pytest.mark.parametrize(
    "data, stored",
    [
        ({"b": [1, 2.5, None, True], "a": "é😀\n\""}, {"a": "é😀\n\"", "b": [1, 2.5, None, True]}),
        ('{"n": 9223372036854775807, "m": -9223372036854775808}',
         {"m": -9223372036854775808, "n": 9223372036854775807}),
        (b'{"x":{"y":{}}}', {"x": {"y": {}}}),
        ({}, {}),
    ],
)
def test_append_returns_what_get_reads(client: quorlane.Client, data, stored) -> None:
    with client.create("p", size=65536) as pool:
        appended = pool.append(data, tags=("a", "", "tag with space"))
        got = pool.get(appended.seq)
        assert got == appended
        assert got.data == stored
        assert got.tags == ("a", "", "tag with space")
        assert json.loads(got.json) == {
            "data": stored, "meta": {"tags": list(got.tags)}, "seq": got.seq, "time": got.time_text,
        }


def test_numbers_times_and_lite3(client: quorlane.Client) -> None:
    with client.open_or_create("p", size=65536) as pool:
        first = pool.append({"i": 1}, flush=True)
        second = pool.append({"i": 2})
        assert (first.seq, second.seq) == (1, 2)
        frame = pool.get_lite3(2)
        assert frame.seq == 2 and isinstance(frame.payload, bytes) and frame.payload
        # time keeps the microseconds of the stored nanoseconds; time_text every digit.
        assert first.time.tzinfo is timezone.utc
        ns = frame.timestamp_ns
        assert int(second.time.timestamp() * 1_000_000) // 1 == pytest.approx(ns // 1000, abs=1)
        digits = second.time_text.rstrip("Z").partition(".")[2]
        assert int(digits.ljust(9, "0")) == ns % 1_000_000_000
        assert second.time - first.time >= timedelta(0)
        # A stored document appended again is stored unchanged.
        third = pool.append_lite3(frame.payload)
        assert third == 3
        assert pool.get_lite3(3).payload == frame.payload
        assert pool.get(3).data == {"i": 2}


def test_info_fields(client: quorlane.Client) -> None:
    with client.create("p", size=65536) as pool:
        empty = pool.info()
        assert empty.file_size == 65536
        assert (empty.oldest_seq, empty.newest_seq, empty.oldest_time, empty.newest_time) == (
            None, None, None, None)
        assert empty.message_count == 0 and empty.free_bytes == empty.ring_size
        for i in range(100):
            last = pool.append({"pad": "x" * 1000, "i": i})
        info = pool.info()
        assert info.newest_seq == 100 and info.oldest_seq is not None and info.oldest_seq > 1
        assert info.message_count == info.newest_seq - info.oldest_seq + 1
        assert info.used_bytes + info.free_bytes == info.ring_size
        assert info.newest_timestamp_ns == pool.get_lite3(100).timestamp_ns
        assert info.newest_time == last.time
        assert info.oldest_time is not None and info.oldest_time <= info.newest_time


def test_module_open_and_paths(pool_dir: Path) -> None:
    with quorlane.Client(pool_dir) as client:
        client.create("named").close()
        client.create(pool_dir / "direct.pool", size=8192).close()
    with quorlane.open("named", pool_dir=pool_dir) as pool:
        assert pool.info().file_size == 1 << 20
    with quorlane.open(str(pool_dir / "direct.pool")) as pool:
        assert pool.info().file_size == 8192


def test_version_and_kind_names() -> None:
    assert quorlane.__version__.count(".") == 2
    assert [quorlane.error_kind_name(c) for c in (1, 3, 8, 0)] == [
        "Internal", "NotFound", "Io", "Unknown"]
