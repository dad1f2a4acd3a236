"""quorlane serve over real HTTP: the JSON interface, server-sent events, metrics, the rules
that keep it safe."""
import http.client
import json
import os
import socket
import subprocess
from urllib.parse import quote

import pytest

from conftest import CLI, Server, quorlane


def seqs(body):
    return [json.loads(line)["seq"] for line in body.decode().splitlines()]


class Events:
    """A server-sent event stream read as it comes."""

    def __init__(self, server, path, headers=None, rcvbuf=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
        if rcvbuf:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.settimeout(20)
            sock.connect(("127.0.0.1", server.port))
            self.conn.sock = sock
        self.conn.request("GET", path, headers=headers or {})
        self.resp = self.conn.getresponse()
        self.status = self.resp.status

    def next(self):
        event = {"event": "message"}
        while True:
            line = self.resp.readline()
            if not line:
                return None
            line = line.decode().rstrip("\n")
            if line == "":
                if "data" in event:
                    return event
                event = {"event": "message"}
            elif not line.startswith(":"):
                field, _, value = line.partition(":")
                event[field] = value[1:] if value.startswith(" ") else value

    def close(self):
        self.conn.close()


@pytest.fixture
def orders(pool_dir):
    quorlane(pool_dir, "create", "orders")
    for n in range(1, 7):
        tags = ["odd" if n % 2 else "even"] + (["big"] if n > 3 else [])
        args = [a for t in tags for a in ("--tag", t)]
        quorlane(pool_dir, "append", "orders", json.dumps({"n": n}), *args)
    return pool_dir


def test_pools_info_and_one_message(orders, serve):
    s = serve()
    status, body = s.json("/pools")
    assert status == 200
    assert [p["name"] for p in body["pools"]] == ["orders"]
    assert body["pools"][0]["info"]["message_count"] == 6
    status, body = s.json("/pools/orders")
    assert status == 200 and body["info"]["newest_seq"] == 6 and body["info"]["oldest_seq"] == 1
    status, headers, text = s.request("/pools/orders/messages/3")
    assert status == 200 and headers["Content-Type"] == "application/json"
    # The library's own text, byte for byte.
    assert text.decode() == quorlane(orders, "get", "orders", "3").rstrip("\n")


@pytest.mark.parametrize("query, expected", [
    ("", [1, 2, 3, 4, 5, 6]),
    ("?since=4", [4, 5, 6]),
    ("?tag=even", [2, 4, 6]),
    ("?tag=even&tag=big", [2, 4, 5, 6]),
    ("?tag=even&tag=big&all_tags=1", [4, 6]),
    ("?no_tag=big", [1, 2, 3]),
    ("?limit=2&since=2", [2, 3]),
    ("?last=2", [5, 6]),
    ("?last=0", []),
    ("?since_time=2000-01-01", [1, 2, 3, 4, 5, 6]),
    ("?since_time=now", []),
    ("?until_time=2000-01-01", []),
    ("?where=" + quote(".n > 4"), [5, 6]),
    ("?where=" + quote(".n >= 2") + "&where=" + quote(".n < 4"), [2, 3]),
    ("?where=" + quote(".n != 2 and .n != 3") + "&tag=even", [4, 6]),
    # The newest N that pass, as get --last N with filters.
    ("?last=2&tag=odd", [3, 5]),
    ("?last=2&where=" + quote(".n < 5"), [3, 4]),
    ("?last=5&where=" + quote(".n == 6"), [6]),
])
def test_message_queries(orders, serve, query, expected):
    s = serve()
    status, headers, body = s.request("/pools/orders/messages" + query)
    assert status == 200, body
    assert headers["Content-Type"] == "application/x-ndjson"
    assert seqs(body) == expected


def test_append_over_http(pool_dir, serve):
    quorlane(pool_dir, "create", "jobs")
    s = serve("--allow-append")
    # JSON lines, and one object spread over lines.
    body = b'{"a":1}\n\n{"b":2}\n{\n  "c": 3\n}\n'
    status, out = s.json("/pools/jobs/messages?tag=web&tag=x", method="POST", body=body)
    assert status == 201 and out == {"seqs": [1, 2, 3]}
    got = [json.loads(l) for l in quorlane(pool_dir, "export", "jobs").splitlines()]
    assert [m["data"] for m in got] == [{"a": 1}, {"b": 2}, {"c": 3}]
    assert all(m["meta"]["tags"] == ["web", "x"] for m in got)
    # A bad value anywhere appends nothing.
    for bad in (b'{"d":4}\n{"e":', b'{"d":4}\n[1,2]', b"   "):
        status, out = s.json("/pools/jobs/messages", method="POST", body=bad)
        assert status == 400 and out["error"]["kind"] == "Usage", out
    assert len(quorlane(pool_dir, "export", "jobs").splitlines()) == 3


def test_error_statuses(orders, serve, tmp_path):
    # A file that is no pool, and a link leading out of the pool directory.
    (orders / "junk.quorlane").write_bytes(b"not a pool" * 100)
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    quorlane(outside, "create", "secret")
    os.symlink(outside / "secret.quorlane", orders / "secret.quorlane")
    s = serve()
    cases = [
        ("GET", "/pools/nope", None, 404, "NotFound"),
        ("GET", "/pools/orders/messages/99", None, 404, "NotFound"),
        ("GET", "/pools/orders/messages/x1", None, 400, "Usage"),
        ("GET", "/pools/orders/messages?bogus=1", None, 400, "Usage"),
        ("GET", "/pools/orders/messages?limit=-1", None, 400, "Usage"),
        ("GET", "/pools/orders/messages?since_time=yesterday", None, 400, "Usage"),
        ("GET", "/pools/orders/messages?since=1&since_time=now", None, 400, "Usage"),
        ("GET", "/pools/orders/messages?" + "tag=t&" * 100, None, 400, "Usage"),
        ("GET", "/pools/orders/messages?tag=" + "x" * 20000, None, 414, "Usage"),
        ("GET", "/pools/orders/follow?new=1&last=1", None, 400, "Usage"),
        ("GET", "/pools/orders/messages?where=" + quote(".n >"), None, 400, "Usage"),
        ("GET", "/pools/orders/follow?where=" + quote("n == 1"), None, 400, "Usage"),
        ("POST", "/pools/orders/messages", b'{"a":1}', 403, "Permission"),
        ("DELETE", "/pools/orders", None, 405, "Usage"),
        ("GET", "/nothing/here", None, 404, "NotFound"),
        ("GET", "/pools/junk", None, 503, "Corrupt"),
        # Traversal: dots, an encoded slash, a link out of the directory.
        ("GET", "/pools/%2e%2e/messages", None, 400, "Usage"),
        ("GET", "/pools/..%2f..%2fetc%2fpasswd/messages", None, 404, "NotFound"),
        ("GET", "/pools/%2Ftmp%2Fx", None, 400, "Usage"),
        ("GET", "/pools/secret", None, 403, "Permission"),
    ]
    for method, path, body, status, kind in cases:
        got, headers, text = s.request(path, method=method, body=body)
        assert (got, json.loads(text)["error"]["kind"]) == (status, kind), (method, path, text)
        assert headers["Content-Type"] == "application/json"
    status, headers, _ = s.request("/pools/orders", method="POST", body=b"{}")
    assert status == 405 and headers["Allow"] == "GET"
    # The listing names the pool that cannot be opened and goes on.
    status, body = s.json("/pools")
    by_name = {p["name"]: p for p in body["pools"]}
    assert by_name["junk"]["error"]["kind"] == "Corrupt" and "info" in by_name["orders"]


def test_body_too_large(pool_dir, serve):
    quorlane(pool_dir, "create", "big", "--size", "16M")
    s = serve("--allow-append")
    # Refused on its announced length, before the body is sent.
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    conn.putrequest("POST", "/pools/big/messages")
    conn.putheader("Content-Length", str(5 << 20))
    conn.endheaders()
    resp = conn.getresponse()
    assert resp.status == 413 and json.loads(resp.read())["error"]["kind"] == "Usage"
    conn.close()
    # Without a length up front (chunked), the limit holds as well.
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    conn.request("POST", "/pools/big/messages", body=iter([b" " * (1 << 20)] * 5),
                 encode_chunked=True, headers={"Transfer-Encoding": "chunked"})
    resp = conn.getresponse()
    assert resp.status == 413
    conn.close()


def test_metrics_and_the_request_log(orders, serve):
    s = serve("--allow-append", "--verbose")
    s.request("/pools/orders/messages", method="POST", body=b'{"x":1}\n{"x":2}')
    status, headers, body = s.request("/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    values = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    assert values['quorlane_pool_up{pool="orders"}'] == 1
    assert values['quorlane_pool_messages{pool="orders"}'] == 8
    assert values['quorlane_pool_oldest_seq{pool="orders"}'] == 1
    assert values['quorlane_pool_newest_seq{pool="orders"}'] == 8
    assert values['quorlane_pool_appends_seen_total{pool="orders"}'] == 2
    assert values['quorlane_pool_used_bytes{pool="orders"}'] > 0
    assert values['quorlane_pool_free_bytes{pool="orders"}'] > 0
    assert 0 < values['quorlane_pool_ring_utilization{pool="orders"}'] < 1
    assert s.stop() == 0
    assert s.errors.splitlines() == ["quorlane: serve: POST /pools/orders/messages 201",
                                     "quorlane: serve: GET /metrics 200"]


def test_follow_resumes_after_the_last_event_seen(orders, serve):
    s = serve("--allow-append")
    ev = Events(s, "/pools/orders/follow?since=5")
    assert ev.status == 200 and ev.resp.headers["Content-Type"] == "text/event-stream"
    assert [ev.next()["id"] for _ in range(2)] == ["5", "6"]
    # Live: an append after the stream caught up arrives as the next event.
    s.request("/pools/orders/messages", method="POST", body=b'{"live":1}')
    live = ev.next()
    assert live["id"] == "7" and json.loads(live["data"])["data"] == {"live": 1}
    ev.close()
    # Appended while nobody listens; the reconnect names the last id it saw.
    s.request("/pools/orders/messages", method="POST", body=b'{"m":8}\n{"m":9}')
    ev = Events(s, "/pools/orders/follow?since=1", headers={"Last-Event-ID": "7"})
    got = [ev.next() for _ in range(2)]
    assert [e["id"] for e in got] == ["8", "9"]
    assert [json.loads(e["data"])["data"]["m"] for e in got] == [8, 9]
    # Filters and limits as the command's: the even ones, two of them, then the stream ends.
    ev2 = Events(s, "/pools/orders/follow?tag=even&max=2")
    assert [ev2.next()["id"] for _ in range(2)] == ["2", "4"]
    assert ev2.next() is None
    ev2.close()
    ev2 = Events(s, "/pools/orders/follow?max=2&where=" + quote(".n >= 5"))
    assert [ev2.next()["id"] for _ in range(2)] == ["5", "6"]
    ev2.close()
    ev2 = Events(s, "/pools/orders/follow?max=1&last=1&where=" + quote(".n <= 4"))
    assert ev2.next()["id"] == "4"
    ev2.close()
    # The open stream `ev` is ended by the server's shutdown (the fixture checks exit 0).
    assert s.stop() == 0
    assert ev.next() is None
    ev.close()


def test_slow_reader_is_told_what_it_missed(pool_dir, serve):
    quorlane(pool_dir, "create", "fast", "--size", "256K")
    s = serve()
    # A small receive buffer, and nothing read while the pool fills.
    ev = Events(s, "/pools/fast/follow", rcvbuf=4096)
    assert ev.status == 200
    # Far more than the socket buffers and the ring together hold.
    total = 3000
    filler = "y" * 4000
    lines = "".join(json.dumps({"i": i, "pad": filler}) + "\n" for i in range(1, total + 1))
    quorlane(pool_dir, "append", "fast", "--quiet", stdin=lines.encode())
    seen, delivered, dropped = [], [], []
    while not seen or seen[-1] < total:
        e = ev.next()
        assert e is not None, "the stream ended early"
        if e["event"] == "dropped":
            d = json.loads(e["data"])
            assert d["count"] == d["last"] - d["first"] + 1 and e["id"] == str(d["last"])
            dropped.append((d["first"], d["last"]))
            seen.append(d["last"])
        else:
            assert e["event"] == "message" and json.loads(e["data"])["seq"] == int(e["id"])
            seen.append(int(e["id"]))
            delivered.append(int(e["id"]))
    ev.close()
    assert dropped, "the reader was never told of the messages it lost"
    # Every number is accounted for exactly once, in order: delivered or named as dropped.
    accounted = delivered + [n for first, last in dropped for n in range(first, last + 1)]
    assert seen == sorted(seen)
    assert sorted(accounted) == list(range(1, total + 1))


def test_token_rule(orders, serve, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret-token\n")
    s = serve("--token-file", str(token))
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "s3cret-token"}):
        status, h, body = s.request("/pools", headers=headers)
        assert status == 401 and json.loads(body)["error"]["kind"] == "Permission"
        assert h["WWW-Authenticate"].startswith("Bearer")
    status, _, _ = s.request("/pools", headers={"Authorization": "Bearer s3cret-token"})
    assert status == 200
    status, _, _ = s.request("/metrics", headers={"Authorization": "Bearer s3cret-token"})
    assert status == 200
    # The page itself holds no data and loads without the token (it asks for it).
    assert s.request("/")[0] == 200
    # Off loopback only with a token: refused before anything listens.
    out = subprocess.run([CLI, "--dir", str(orders), "serve", "--listen", "0.0.0.0:0"],
                         capture_output=True, timeout=10)
    assert out.returncode == 2 and b"--token-file" in out.stderr


def test_cors_only_when_asked(orders, serve):
    plain = serve()
    status, headers, _ = plain.request("/pools", headers={"Origin": "http://other.example"})
    assert status == 200 and "Access-Control-Allow-Origin" not in headers
    assert plain.request("/pools", method="OPTIONS")[0] == 405
    cors = serve("--cors", "http://dash.example:3000")
    status, headers, _ = cors.request("/pools", headers={"Origin": "http://dash.example:3000"})
    assert headers["Access-Control-Allow-Origin"] == "http://dash.example:3000"
    status, headers, _ = cors.request("/pools/orders/follow", method="OPTIONS")
    assert status == 204 and "Last-Event-ID" in headers["Access-Control-Allow-Headers"]


def test_only_named_pools(orders, serve, tmp_path):
    quorlane(orders, "create", "hidden")
    elsewhere = tmp_path / "other" / "audit.quorlane"
    elsewhere.parent.mkdir()
    quorlane(orders, "create", str(elsewhere))
    s = serve("--pool", "orders", "--pool", str(elsewhere))
    status, body = s.json("/pools")
    assert [p["name"] for p in body["pools"]] == ["audit", "orders"]
    assert s.json("/pools/hidden")[0] == 404
    # Named with --pool, a file outside the directory is served.
    assert s.json("/pools/audit")[0] == 200


def test_follow_of_a_wrapped_pool(pool_dir, serve):
    quorlane(pool_dir, "create", "ring", "--size", "128K")
    lines = "".join(json.dumps({"i": i}) + "\n" for i in range(1, 1001))
    quorlane(pool_dir, "append", "ring", "--quiet", stdin=lines.encode())
    s = serve()
    oldest = s.json("/pools/ring")[1]["info"]["oldest_seq"]
    assert oldest > 1
    # A new follower starts at the oldest message held: what left before is not news to it.
    ev = Events(s, "/pools/ring/follow")
    first = ev.next()
    assert first["event"] == "message" and first["id"] == str(oldest)
    ev.close()
    # One that resumes behind the ring is told what it lost, then goes on.
    ev = Events(s, "/pools/ring/follow", headers={"Last-Event-ID": "10"})
    lost = ev.next()
    assert lost["event"] == "dropped"
    assert json.loads(lost["data"]) == {"first": 11, "last": oldest - 1, "count": oldest - 11}
    assert ev.next()["id"] == str(oldest)
    ev.close()


def test_damaged_message_in_place(pool_dir, serve):
    quorlane(pool_dir, "create", "hurt")
    for n in range(1, 21):
        quorlane(pool_dir, "append", "hurt", json.dumps({"n": n}), "--quiet")
    # Overwrite the start of message 10's frame, found through the index.
    path = pool_dir / "hurt.quorlane"
    raw = bytearray(path.read_bytes())
    capacity = int.from_bytes(raw[32:36], "little")
    ring = int.from_bytes(raw[40:48], "little")
    slot = 4096 + (10 % capacity) * 16
    frame = ring + int.from_bytes(raw[slot + 8:slot + 16], "little")
    with open(path, "r+b") as f:
        f.seek(frame)
        f.write(b"\xa5" * 16)
    s = serve()
    status, body = s.json("/pools/hurt/messages/10")
    assert status == 500 and body["error"]["kind"] == "Corrupt"
    assert seqs(s.request("/pools/hurt/messages?since=8&limit=4")[2]) == [8, 9, 11, 12]
    ev = Events(s, "/pools/hurt/follow?since=9&max=3")
    got = [ev.next() for _ in range(3)]
    assert [(e["event"], e["id"]) for e in got] == [("message", "9"), ("damaged", "10"),
                                                    ("message", "11")]
    assert json.loads(got[1]["data"])["seq"] == 10
    ev.close()


def test_shutdown_ends_a_follower_of_a_replaced_pool(pool_dir, serve):
    quorlane(pool_dir, "create", "p")
    s = serve()
    ev = Events(s, "/pools/p/follow")
    assert ev.status == 200
    # The file is made anew under the same name; the next request opens the new one.
    quorlane(pool_dir, "rm", "p")
    quorlane(pool_dir, "create", "p")
    assert s.json("/pools/p")[1]["info"]["message_count"] == 0
    # The old follower waits on the old file; the shutdown still ends it (within the bound
    # of stop(), shorter than the keep-alive interval).
    assert s.stop() == 0
    assert ev.next() is None
    ev.close()


def test_consumers_in_info_and_metrics(orders, serve):
    s = serve()
    # No consumers file: no consumers member, no consumer metrics.
    assert "consumers" not in s.json("/pools/orders")[1]
    quorlane(orders, "consumer", "add", "orders", "billing")
    status, body = s.json("/pools/orders")
    assert status == 200
    (c,) = body["consumers"]
    assert (c["name"], c["lag"], c["pending"]) == ("billing", 6, 0)
    text = s.request("/metrics")[2].decode()
    assert 'quorlane_consumer_lag{pool="orders",consumer="billing"} 6' in text
    assert 'quorlane_consumer_pending{pool="orders",consumer="billing"} 0' in text
