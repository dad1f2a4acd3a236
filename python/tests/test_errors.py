"""Every error kind a Python caller can reach, with the fields it carries."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import quorlane


def test_not_found(client: quorlane.Client, pool_dir: Path) -> None:
    with pytest.raises(quorlane.NotFound) as missing_pool:
        client.open("nothing")
    assert missing_pool.value.path == str(pool_dir / "nothing.quorlane")
    assert isinstance(missing_pool.value, LookupError)
    with client.create("p") as pool:
        with pytest.raises(quorlane.NotFound) as missing_message:
            pool.get(5)
        assert missing_message.value.message == "message not found"
        assert missing_message.value.seq == 5
        with pytest.raises(LookupError):
            pool.get_lite3(5)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda pool: pool.append("{"), "invalid json"),
        (lambda pool: pool.append("[1]"), "data must be object"),
        (lambda pool: pool.append(b'{"a":"\xff"}'), "invalid json utf-8"),
        (lambda pool: pool.append({}, tags=["nul\0"]), "tag contains a NUL byte"),
        (lambda pool: pool.append({"big": "x" * 70000}), "payload exceeds ring capacity"),
        (lambda pool: pool.follow(since=1, new=True), "since, new and last exclude each other"),
    ],
)
def test_usage(client: quorlane.Client, call, message: str) -> None:
    with client.create("p", size=65536) as pool:
        with pytest.raises(quorlane.Usage) as caught:
            call(pool)
        assert isinstance(caught.value, ValueError)
        assert caught.value.message == message
        assert pool.info().message_count == 0


def test_usage_of_client_and_closed_objects(client: quorlane.Client) -> None:
    with pytest.raises(quorlane.Usage, match="remote pool refs"):
        client.create("qrln://host/p")
    with pytest.raises(quorlane.Usage, match="file_size must exceed"):
        client.create("tiny", size=100)
    pool = client.create("p")
    pool.close()
    pool.close()
    with pytest.raises(quorlane.Usage, match="pool is closed"):
        pool.get(1)
    with pytest.raises(TypeError):
        client.create("q").append([1, 2])  # type: ignore[arg-type]


def test_corrupt(client: quorlane.Client, pool_dir: Path) -> None:
    (pool_dir / "junk.quorlane").write_bytes(b"not a pool at all" * 300)
    with pytest.raises(quorlane.Corrupt) as caught:
        client.open("junk")
    assert caught.value.kind == "Corrupt"
    with pytest.raises(quorlane.Corrupt):
        client.open_or_create("junk")


@pytest.mark.skipif(os.geteuid() == 0, reason="root is never refused")
def test_permission_denied(client: quorlane.Client, pool_dir: Path) -> None:
    client.create("p").close()
    (pool_dir / "p.quorlane").chmod(0o400)
    with pytest.raises(quorlane.PermissionDenied):
        client.open("p")


def test_io_error(client: quorlane.Client, pool_dir: Path) -> None:
    client.create("p").close()
    with pytest.raises(quorlane.IoError) as caught:
        client.create("p")  # the file exists: creation never replaces one
    assert caught.value.path == str(pool_dir / "p.quorlane")
    with pytest.raises(quorlane.IoError):
        client.create(pool_dir / "no-such-dir" / "p")


def test_every_error_is_a_quorlane_error() -> None:
    for cls in (quorlane.NotFound, quorlane.Busy, quorlane.Corrupt, quorlane.Usage,
                quorlane.PermissionDenied, quorlane.IoError, quorlane.InternalError):
        assert issubclass(cls, quorlane.Error)


def test_creation_mode_and_group(client: quorlane.Client, pool_dir: Path) -> None:
    old = os.umask(0o077)
    try:
        client.create("shared", size=65536, mode=0o640, group=os.getegid()).close()
    finally:
        os.umask(old)
    st = (pool_dir / "shared.quorlane").stat()
    assert (st.st_mode & 0o7777, st.st_gid, st.st_size) == (0o640, os.getegid(), 65536)
    import grp
    import pwd

    with client.open("shared") as pool:
        info = pool.info()
    assert (info.mode, info.owner, info.group) == (
        0o640, pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name)
    with pytest.raises(quorlane.Usage, match="mode must be permission bits"):
        client.create("bad", mode=0o1777)
    with pytest.raises(quorlane.Usage, match="unknown group"):
        client.create("bad", group="no-such-group-here")
    assert not (pool_dir / "bad.quorlane").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")
def test_open_or_create_refuses_another_users_file(client: quorlane.Client, pool_dir: Path) -> None:
    client.create("squat").close()
    os.chown(pool_dir / "squat.quorlane", 65534, 65534)
    with pytest.raises(quorlane.PermissionDenied) as caught:
        client.open_or_create("squat")
    assert caught.value.message == "pool file belongs to another user"
    assert caught.value.path == str(pool_dir / "squat.quorlane")
    client.open("squat").close()
