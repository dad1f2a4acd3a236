"""Python append and get rates beside the C calls they make, measured in the same run.

    python3 bench/python_bench.py [BUILD_DIR]

Runs BUILD_DIR/bench/binding_bench for the C side, then the same work through the Python
package, and prints one line per operation with the rate of each and the time the binding adds.
"""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
os.environ.setdefault("QUORLANE_LIBRARY", str(BUILD / "libquorlane.so.0"))
sys.path.insert(0, str(ROOT / "python"))

import quorlane  # noqa: E402

DATA = json.loads(
    '{"count":184467,"labels":{"rack":"r12","zone":"a3"},"ok":true,"reading":21.375,'
    '"samples":[21.25,21.5,21.375,-0.5],"sensor":"temp-07","site":"north-hall",'
    '"note":"xxxxxxxxxxxxxxxxxxxxxxxx"}'
)
TAGS = ("bench", "sensor")


def c_times() -> dict:
    out = subprocess.run(
        [str(BUILD / "bench" / "binding_bench"), "--benchmark_format=json"],
        check=True, capture_output=True, text=True,
    ).stdout
    # Names come as "append_json_seq/min_time:0.200", possibly behind a namespace.
    return {b["name"].split("/")[0].split("::")[-1]: b["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            for b in json.loads(out)["benchmarks"]}


def best_us(fn, n: int, rounds: int = 5) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn(n)
        best = min(best, (time.perf_counter() - start) / n * 1e6)
    return best


def main() -> None:
    c = c_times()
    text = json.dumps(DATA, separators=(",", ":"))
    with tempfile.TemporaryDirectory() as d, quorlane.Client(d) as client:
        with client.create("b", size=64 << 20) as pool:
            def append_dict(n: int) -> None:
                for _ in range(n):
                    pool.append(DATA, tags=TAGS)

            def append_text(n: int) -> None:
                for _ in range(n):
                    pool.append(text, tags=TAGS)

            def get(n: int) -> None:
                seq = pool.info().oldest_seq or 1
                for i in range(n):
                    pool.get(seq + i % 1000)

            def get_json(n: int) -> None:
                seq = pool.info().oldest_seq or 1
                for i in range(n):
                    pool.get_json(seq + i % 1000)

            rows = [
                ("append (dict)", best_us(append_dict, 2000), c["append_json_seq"]),
                ("append (JSON text)", best_us(append_text, 2000), c["append_json_seq"]),
                ("get (Message)", best_us(get, 5000), c["get_json"]),
                ("get_json (text)", best_us(get_json, 5000), c["get_json"]),
            ]
        # Appends posted the pool's named semaphore; the library leaves it for waiters.
        digest = hashlib.sha256(os.fsencode(os.path.realpath(Path(d, "b.quorlane")))).hexdigest()
        try:
            os.unlink("/dev/shm/sem.qrln-" + digest)
        except OSError:
            pass
    print("Python binding vs C, 200-byte data, two tags (best of 5, one run):")
    for name, py, cc in rows:
        print("  %-20s python %8.0f/s (%6.2f us)   C %8.0f/s (%6.2f us)   binding adds %5.2f us"
              % (name, 1e6 / py, py, 1e6 / cc, cc, py - cc))


if __name__ == "__main__":
    main()
