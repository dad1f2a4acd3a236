"""A `quorlane serve` started on a free loopback port in a temporary pool directory."""
import json
import os
import select
import signal
import subprocess
import urllib.error
import urllib.request

import pytest

CLI = os.environ.get("QUORLANE_CLI", "quorlane")


class Server:
    def __init__(self, pool_dir, *args):
        self.pool_dir = pool_dir
        self.proc = subprocess.Popen(
            [CLI, "--dir", str(pool_dir), "serve", "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        if "serving " not in line:
            self.proc.kill()
            raise RuntimeError("serve did not start: " + line + self.proc.stderr.read().decode())
        self.url = line.split("serving ", 1)[1].strip().rstrip("/")
        self.port = int(self.url.rsplit(":", 1)[1])

    def request(self, path, method="GET", body=None, headers=None):
        """(status, headers, body bytes) of one request; never raises for an HTTP status."""
        req = urllib.request.Request(self.url + path, data=body, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, path, **kw):
        status, _, body = self.request(path, **kw)
        return status, json.loads(body)

    def stop(self):
        """SIGTERM; the server must end by itself, with status 0."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=10)
            if not self.proc.stderr.closed:
                self.errors = self.proc.stderr.read().decode()
            return status
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.stdout.close()
            self.proc.stderr.close()


def quorlane(pool_dir, *args, stdin=None):
    out = subprocess.run([CLI, "--dir", str(pool_dir), *args], input=stdin,
                         capture_output=True, timeout=30, check=True)
    return out.stdout.decode()


@pytest.fixture
def pool_dir(tmp_path):
    d = tmp_path / "pools"
    d.mkdir()
    yield d
    for f in d.glob("*.quorlane"):
        subprocess.run([CLI, "--dir", str(d), "rm", "--force", f.stem], capture_output=True,
                       timeout=30)


@pytest.fixture
def serve(pool_dir):
    started = []

    def start(*args):
        s = Server(pool_dir, *args)
        started.append(s)
        return s

    yield start
    for s in started:
        assert s.stop() == 0
