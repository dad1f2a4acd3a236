"""Durable consumers from Python: iteration, ack and nak, restarts, management, errors."""

from __future__ import annotations

import quorlane


def test_pull_ack_nak_and_resume(client):
    with client.open_or_create("orders") as pool:
        for i in range(1, 4):
            pool.append({"i": i})
        with pool.consumer("work", ack_wait=60.0, timeout=0.0) as c:
            first = c.next(0)
            assert (first.seq, first.data, first.deliveries, first.lost) == (1, {"i": 1}, 1, 0)
            first.nak()
            again = c.next(0)
            assert (again.seq, again.deliveries) == (1, 2)
            again.ack()
            second = c.next(0)
            second.ack()
            info = c.info()
            assert (info.name, info.ack_floor, info.pending, info.redelivered, info.lag) == ("work", 3, 0, 1, 1)
        # Another handle, as a restarted worker: it goes on after what was acknowledged.
        with pool.consumer("work", create=False, timeout=0.0) as c:
            assert [m.seq for m in c] == [3]


def test_start_positions_listing_and_errors(client):
    with client.open_or_create("orders") as pool:
        for i in range(5):
            pool.append({"i": i})
        pool.consumer("late", start="new").close()
        pool.consumer("mid", start=4).close()
        floors = {info.name: info.ack_floor for info in pool.consumers()}
        assert floors == {"late": 6, "mid": 4}
        pool.remove_consumer("late")
        assert [info.name for info in pool.consumers()] == ["mid"]
        cases = [
            (lambda: pool.consumer("late", create=False), quorlane.NotFound),
            (lambda: pool.consumer("a/b"), quorlane.Usage),
            (lambda: pool.consumer("x", start="sometime"), quorlane.Usage),
            (lambda: pool.consumer("x", max_pending=0), quorlane.Usage),
            (lambda: pool.remove_consumer("late"), quorlane.NotFound),
        ]
        for call, kind in cases:
            try:
                call()
            except kind:
                continue
            raise AssertionError("no %s" % kind.__name__)
