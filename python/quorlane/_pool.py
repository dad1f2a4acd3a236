"""Clients, pools, messages and streams over the C interface."""

from __future__ import annotations

import builtins
import ctypes
import errno as _errno
import fcntl
import hashlib
import json as _json
import os
import time as _time
import warnings
import weakref
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import IO, TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

from quorlane._errors import (
    BY_CODE,
    AlreadyExists,
    Busy,
    Dropped,
    DroppedWarning,
    Error,
    NotFound,
    Usage,
)
from quorlane._library import (
    CBuf,
    CCreateOptions,
    CError,
    CLite3Frame,
    CMessage,
    CPoolInfo,
    CStreamOptions,
    lib,
)

if TYPE_CHECKING:
    from quorlane._consumer import Consumer, ConsumerInfo

__all__ = [
    "Client", "Pool", "Filter", "Follow", "Message", "Lite3Frame", "PoolInfo", "open",
    "list_pools", "remove",
]

JsonData = Union[Mapping[str, Any], str, bytes, bytearray, memoryview]
PathLike = Union[str, "os.PathLike[str]"]

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_DURABILITY_FAST = 0
_DURABILITY_FLUSH = 1


def _raise(err: "ctypes._Pointer[CError]") -> None:
    """Raises the Error of a C error record and releases the record."""
    if not err:
        raise Error("failure without an error record")
    rec = err.contents
    cls = BY_CODE.get(rec.code, Error)
    message = rec.message.decode("utf-8", "replace") if rec.message is not None else ""
    if rec.code == 8 and message == "pool file already exists":
        cls = AlreadyExists
    exc = cls(
        message,
        rec.path.decode("utf-8", "replace") if rec.path is not None else None,
        rec.seq if rec.has_seq else None,
        rec.offset if rec.has_offset else None,
        rec.code,
    )
    lib.qrln_error_free(err)
    raise exc


def _c_text(value: PathLike, what: str) -> bytes:
    text = os.fsencode(value)
    if b"\0" in text:
        raise Usage(what + " contains a NUL byte")
    return text


def _take_text(buf: CBuf) -> str:
    try:
        return ctypes.string_at(buf.data, buf.len).decode("utf-8")
    finally:
        lib.qrln_buf_free(ctypes.byref(buf))


def _datetime_from_ns(ns: int) -> datetime:
    return _EPOCH + timedelta(microseconds=ns // 1000)


TimeLike = Union[datetime, int]


def _ns_of(value: TimeLike, what: str) -> int:
    """A datetime (naive ones taken as UTC) or an int of nanoseconds since the epoch."""
    if isinstance(value, datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=timezone.utc)
        return ((value - _EPOCH) // timedelta(microseconds=1)) * 1000
    if isinstance(value, int) and not isinstance(value, bool):
        if value < 0 or value >= 1 << 64:
            raise Usage(what + " out of range")
        return value
    raise TypeError(what + " is a datetime or an int of nanoseconds, not %s" % type(value).__name__)


_UNREAD: Any = object()


@dataclass(frozen=True)
class Message:
    """One stored message.

    ``time`` is the append time as an aware UTC datetime (to the microsecond); ``time_text``
    the library's RFC 3339 text with every nanosecond digit; ``json`` the library's exact text
    of the whole message. ``data`` and ``time`` are read from the text when first asked for.
    """

    seq: int
    time_text: str
    tags: Tuple[str, ...]
    json: str
    _data: Any = field(default=_UNREAD, repr=False, compare=False)
    _ns: int = field(default=0, repr=False, compare=False)

    @property
    def data(self) -> Any:
        """The message's data, parsed with the ``json`` module."""
        if self._data is _UNREAD:
            object.__setattr__(self, "_data", _json.loads(self.json)["data"])
        return self._data

    @property
    def time(self) -> datetime:
        """The append time, an aware UTC datetime."""
        return _datetime_from_ns(self._ns)

    @classmethod
    def from_json(cls, text: str) -> "Message":
        """Reads the library's message text; raises Usage for any other text."""
        raw = text.encode("utf-8")
        parts = CMessage()
        err = ctypes.POINTER(CError)()
        if lib.qrln_message_read(raw, len(raw), ctypes.byref(parts), ctypes.byref(err)) < 0:
            _raise(err)
        try:
            tags = tuple(
                ctypes.string_at(parts.tags[i].data, parts.tags[i].len).decode("utf-8")
                for i in range(parts.tags_len)
            )
            time_text = ctypes.string_at(parts.time.data, parts.time.len).decode("utf-8")
            return cls(parts.seq, time_text, tags, text, _UNREAD, parts.timestamp_ns)
        finally:
            lib.qrln_message_free(ctypes.byref(parts))


@dataclass(frozen=True)
class Lite3Frame:
    """A message as its stored lite3 document, with its number and append time."""

    seq: int
    timestamp_ns: int
    payload: bytes


@dataclass(frozen=True)
class PoolInfo:
    """A pool's geometry, sequence bounds and use; sizes in bytes.

    The sequence numbers and times are None when the pool is empty (a time also when its
    message was evicted while the information was gathered).
    """

    file_size: int
    index_offset: int
    index_capacity: int
    index_size_bytes: int
    ring_offset: int
    ring_size: int
    oldest_seq: Optional[int]
    newest_seq: Optional[int]
    message_count: int
    used_bytes: int
    free_bytes: int
    utilization_bp: int
    oldest_time: Optional[datetime]
    newest_time: Optional[datetime]
    oldest_timestamp_ns: Optional[int]
    newest_timestamp_ns: Optional[int]
    #: The pool file's permission bits, owner and group (names, or numbers that have none), as
    #: ``quorlane info`` shows them; None when the file is gone from its path since opening.
    mode: Optional[int] = None
    owner: Optional[str] = None
    group: Optional[str] = None


def _account_names(st: os.stat_result) -> Tuple[str, str]:
    import grp
    import pwd

    try:
        owner = pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        owner = str(st.st_uid)
    try:
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        group = str(st.st_gid)
    return owner, group


class Filter:
    """A data filter, compiled once: every expression must hold.

    An expression is ``PATH OP VALUE`` or ``has(PATH)``: PATH jq-like (``.level``,
    ``.user.id``, ``.items[0].sku``), OP one of ``== != < <= > >=`` or ``~`` (a POSIX extended
    regular expression), VALUE a JSON string, number, true, false or null. A path that leads
    nowhere reads as null. A bad expression raises Usage naming the byte (``offset``, from 0)
    and what was expected.
    """

    def __init__(self, where: Union[str, Sequence[str]]) -> None:
        exprs = [where] if isinstance(where, str) else list(where)
        texts = []
        for e in exprs:
            if not isinstance(e, str):
                raise TypeError("a filter expression is a str, not %s" % type(e).__name__)
            texts.append(_c_text(e, "filter expression"))
        array = (ctypes.c_char_p * len(texts))(*texts) if texts else None
        handle = ctypes.c_void_p()
        err = ctypes.POINTER(CError)()
        if lib.qrln_filter_compile(array, len(texts), ctypes.byref(handle), ctypes.byref(err)) < 0:
            _raise(err)
        self._handle = handle.value
        self.expressions: Tuple[str, ...] = tuple(exprs)
        self._finalizer = weakref.finalize(self, lib.qrln_filter_free, handle.value)

    def matches(self, message: Union["Message", "Lite3Frame", str]) -> bool:
        """Whether a message (a Message, its JSON text, or a Lite3Frame) passes."""
        err = ctypes.POINTER(CError)()
        if isinstance(message, Lite3Frame):
            raw = message.payload
            rc = lib.qrln_filter_test_lite3(self._handle, raw, len(raw), ctypes.byref(err))
        else:
            text = message.json if isinstance(message, Message) else message
            raw = text.encode("utf-8")
            rc = lib.qrln_filter_test_json(self._handle, raw, len(raw), ctypes.byref(err))
        if rc < 0:
            _raise(err)
        return rc == 1


# A follower waits in slices this long, so that Ctrl-C (handled between library calls) ends it
# at once rather than when the next message arrives.
_SLICE_S = 0.05

_DROP_ACTIONS = ("warn", "raise", "ignore")


class Follow:
    """An iterator over a pool's messages, oldest first, waiting for new ones.

    Ends after ``max`` messages or when ``timeout`` seconds have passed since it was opened;
    without either it waits for ever. ``dropped`` counts the messages evicted before it could
    read them. Close it (or use it in a ``with`` block) to release its file and mapping.
    """

    def __init__(
        self,
        path: bytes,
        since: Optional[int],
        max: Optional[int],
        deadline: Optional[float],
        stop_after: Optional[int],
        until_ns: Optional[int],
        keep: Any,
        where: Optional[Filter],
        on_drop: str,
    ) -> None:
        self._pool: Optional[Pool] = _open_path(path)
        self._since = since
        self._expected = since  # the number read next when nothing is lost
        self._max = max
        self._deadline = deadline
        self._stop_after = stop_after
        self._until_ns = until_ns
        self._keep = keep
        self._where = where
        self._on_drop = on_drop
        self._delivered = 0
        self._stream: Optional[int] = None
        self._stream_finalizer: Optional[weakref.finalize] = None
        self.dropped = 0

    def __iter__(self) -> "Follow":
        return self

    def _open_slice(self) -> bool:
        """A stream for the next slice of waiting; False once the deadline has passed."""
        slice_s = _SLICE_S
        if self._deadline is not None:
            slice_s = min(slice_s, self._deadline - _time.monotonic())
            if slice_s <= 0:
                return False
        assert self._pool is not None
        opts = CStreamOptions()
        lib.qrln_stream_options_init(ctypes.byref(opts))
        if self._since is not None:
            opts.since_seq, opts.has_since = self._since, 1
        opts.timeout_ms, opts.has_timeout = max(1, int(slice_s * 1000)), 1
        handle = ctypes.c_void_p()
        err = ctypes.POINTER(CError)()
        if lib.qrln_stream_open_with_options(
            self._pool._h(), ctypes.byref(opts), ctypes.byref(handle), ctypes.byref(err)
        ) < 0:
            _raise(err)
        self._stream = handle.value
        self._stream_finalizer = weakref.finalize(self, lib.qrln_stream_free, handle.value)
        return True

    def _close_stream(self) -> None:
        if self._stream_finalizer is not None:
            self._stream_finalizer()
        self._stream = None
        self._stream_finalizer = None

    def _next_raw(self) -> Optional[Message]:
        while True:
            if self._stream is None and not self._open_slice():
                return None
            buf = CBuf()
            err = ctypes.POINTER(CError)()
            rc = lib.qrln_stream_next(self._stream, ctypes.byref(buf), ctypes.byref(err))
            if rc < 0:
                if err and err.contents.code == 7 and err.contents.has_seq:
                    # Damage was passed over: what follows is not a drop.
                    self._expected = None
                    self._close_stream()
                _raise(err)
            if rc == 0:
                self._close_stream()  # the slice ended; the next one starts after the last read
                continue
            message = Message.from_json(_take_text(buf))
            self._since = message.seq + 1
            return message

    def _lost(self, first: int, last: int) -> None:
        self.dropped += last - first + 1
        if self._on_drop == "raise":
            raise Dropped(first, last)
        if self._on_drop == "warn":
            warnings.warn(
                Dropped(first, last).message + " (the pool is too small for this rate)",
                DroppedWarning,
                stacklevel=3,
            )

    def __next__(self) -> Message:
        while True:
            if self._pool is None or (self._max is not None and self._delivered >= self._max):
                self.close()
                raise StopIteration
            stop = self._stop_after
            if stop is not None and (stop == 0 or (self._since is not None and self._since > stop)):
                self.close()  # a snapshot, read to its end
                raise StopIteration
            message = self._next_raw()
            if message is None or (stop is not None and message.seq > stop):
                self.close()
                raise StopIteration
            expected, self._expected = self._expected, message.seq + 1
            if expected is not None and message.seq > expected:
                self._lost(expected, message.seq - 1)
            if self._until_ns is not None and message._ns > self._until_ns:
                self.close()
                raise StopIteration
            if self._keep(message.tags) and (self._where is None or self._where.matches(message)):
                self._delivered += 1
                return message

    def close(self) -> None:
        """Releases the stream; further iteration ends at once."""
        self._close_stream()
        if self._pool is not None:
            self._pool.close()
            self._pool = None

    def __enter__(self) -> "Follow":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _tag_test(
    tags: Optional[Iterable[str]], all_tags: bool, any_tag: bool, no_tags: Optional[Iterable[str]]
) -> Any:
    if all_tags and any_tag:
        raise Usage("any_tag and all_tags exclude each other")
    for value, what in ((tags, "tags"), (no_tags, "no_tags")):
        if isinstance(value, (str, bytes)):
            raise TypeError(what + " must be an iterable of str, not a single string")
    wanted = frozenset(tags or ())
    unwanted = frozenset(no_tags or ())

    def keep(have: Tuple[str, ...]) -> bool:
        if unwanted and not unwanted.isdisjoint(have):
            return False
        if not wanted:
            return True
        return wanted.issubset(have) if all_tags else not wanted.isdisjoint(have)

    return keep


def _open_path(path: bytes) -> "Pool":
    handle = ctypes.c_void_p()
    err = ctypes.POINTER(CError)()
    client = ctypes.c_void_p()
    if lib.qrln_client_new(None, ctypes.byref(client), ctypes.byref(err)) < 0:
        _raise(err)
    try:
        if lib.qrln_pool_open(client.value, path, ctypes.byref(handle), ctypes.byref(err)) < 0:
            _raise(err)
    finally:
        lib.qrln_client_free(client.value)
    return Pool(handle.value, os.fsdecode(path), path)


class Pool:
    """An open pool file. Close it, or use it as a context manager, to release it at once."""

    def __init__(self, handle: int, ref: str, path: bytes) -> None:
        self._handle: Optional[int] = handle
        self.ref = ref
        # The file, as a reference that is always a path (it holds "/").
        self._path = path if b"/" in path else b"./" + path
        self._finalizer = weakref.finalize(self, lib.qrln_pool_free, handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _h(self) -> int:
        if self._handle is None:
            raise Usage("pool is closed")
        return self._handle

    def close(self) -> None:
        """Closes the pool file and its mapping; safe to call more than once."""
        self._handle = None
        self._finalizer()

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<quorlane.Pool %r%s>" % (self.ref, " closed" if self.closed else "")

    def append(self, data: JsonData, tags: Iterable[str] = (), flush: bool = False) -> Message:
        """Appends one message and returns it as stored.

        ``data`` is a dict (written with the ``json`` module) or the JSON text of an object
        (str or bytes). ``flush`` waits until the written ranges are on storage.
        """
        if isinstance(data, str):
            raw = data.encode("utf-8")
        elif isinstance(data, (bytes, bytearray, memoryview)):
            raw = bytes(data)
        elif isinstance(data, Mapping):
            raw = _json.dumps(data, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        else:
            raise TypeError("data must be a mapping or JSON text, not %s" % type(data).__name__)
        if isinstance(tags, (str, bytes)):
            raise TypeError("tags must be an iterable of str, not a single string")
        tag_list = [_tag_bytes(tag) for tag in tags]
        tag_array = _tag_array_type(len(tag_list))(*tag_list) if tag_list else None
        buf = CBuf()
        seq = ctypes.c_uint64()
        err = ctypes.POINTER(CError)()
        rc = lib.qrln_pool_append_json_seq(
            self._h(), raw, len(raw), tag_array, len(tag_list),
            _DURABILITY_FLUSH if flush else _DURABILITY_FAST, ctypes.byref(seq),
            ctypes.byref(buf), ctypes.byref(err),
        )
        if rc < 0:
            _raise(err)
        return Message.from_json(_take_text(buf))

    def append_lite3(self, payload: bytes, flush: bool = False) -> int:
        """Appends a ready lite3 document with the message layout; returns its number."""
        raw = bytes(payload)
        seq = ctypes.c_uint64()
        err = ctypes.POINTER(CError)()
        rc = lib.qrln_pool_append_lite3(
            self._h(), raw, len(raw), _DURABILITY_FLUSH if flush else _DURABILITY_FAST,
            ctypes.byref(seq), ctypes.byref(err),
        )
        if rc < 0:
            _raise(err)
        return seq.value

    def get_json(self, seq: int) -> str:
        """The library's JSON text of message ``seq``."""
        buf = CBuf()
        err = ctypes.POINTER(CError)()
        if lib.qrln_pool_get_json(self._h(), _seq(seq), ctypes.byref(buf), ctypes.byref(err)) < 0:
            _raise(err)
        return _take_text(buf)

    def get(self, seq: int) -> Message:
        """Message ``seq``; raises NotFound, with the range the pool holds (``held``), when it
        was evicted or not yet written."""
        try:
            return Message.from_json(self.get_json(seq))
        except NotFound as e:
            if e.seq is None:
                raise
            info = self.info()
            if info.oldest_seq is None or info.newest_seq is None:
                e.args = ("message %d not found (the pool is empty)" % seq,)
            else:
                e.held = (info.oldest_seq, info.newest_seq)
                e.args = ("message %d not found (the pool holds %d to %d)" % ((seq,) + e.held),)
            raise

    def get_lite3(self, seq: int) -> Lite3Frame:
        """Message ``seq`` as its stored lite3 bytes."""
        frame = CLite3Frame()
        err = ctypes.POINTER(CError)()
        if lib.qrln_pool_get_lite3(self._h(), _seq(seq), ctypes.byref(frame), ctypes.byref(err)) < 0:
            _raise(err)
        try:
            payload = ctypes.string_at(frame.payload, frame.payload_len) if frame.payload_len else b""
            return Lite3Frame(frame.seq, frame.timestamp_ns, payload)
        finally:
            lib.qrln_lite3_frame_free(ctypes.byref(frame))

    def info(self) -> PoolInfo:
        """The pool's geometry, bounds and use, read now."""
        raw = CPoolInfo()
        err = ctypes.POINTER(CError)()
        if lib.qrln_pool_info(self._h(), ctypes.byref(raw), ctypes.byref(err)) < 0:
            _raise(err)

        def opt(v: int) -> Optional[int]:
            return v if v != 0 else None

        try:
            st: Optional[os.stat_result] = os.stat(self._path)
        except OSError:
            st = None
        owner, group = _account_names(st) if st is not None else (None, None)
        return PoolInfo(
            raw.file_size, raw.index_offset, raw.index_capacity, raw.index_size_bytes,
            raw.ring_offset, raw.ring_size, opt(raw.oldest_seq), opt(raw.newest_seq),
            raw.message_count, raw.used_bytes, raw.free_bytes, raw.utilization_bp,
            _datetime_from_ns(raw.oldest_timestamp_ns) if raw.oldest_timestamp_ns else None,
            _datetime_from_ns(raw.newest_timestamp_ns) if raw.newest_timestamp_ns else None,
            opt(raw.oldest_timestamp_ns), opt(raw.newest_timestamp_ns),
            st.st_mode & 0o7777 if st is not None else None, owner, group,
        )

    def consumer(
        self,
        name: str,
        create: bool = True,
        start: Union[str, int, datetime] = "oldest",
        ack_wait: Optional[float] = None,
        max_deliver: Optional[int] = None,
        max_pending: Optional[int] = None,
        no_ack: bool = False,
        timeout: Optional[float] = None,
    ) -> "Consumer":
        """The durable consumer ``name`` of this pool, made when missing and ``create`` is set.

        ``start`` ("oldest", "new", a sequence number or an aware datetime), ``ack_wait``
        (seconds, default 30), ``max_deliver`` (default unlimited), ``max_pending`` (default
        1000) and ``no_ack`` apply when it is made. Iterating it waits for messages, for at
        most ``timeout`` seconds each when given. It has its own file and mapping.
        """
        from quorlane._consumer import Consumer, options

        o = options(start, ack_wait, max_deliver, max_pending, no_ack)
        handle = ctypes.c_void_p()
        err = ctypes.POINTER(CError)()
        rc = lib.qrln_consumer_open(
            self._h(), _c_text(name, "name"), ctypes.byref(o), create, ctypes.byref(handle), ctypes.byref(err)
        )
        if rc != 0:
            _raise(err)
        return Consumer(handle.value, name, timeout)

    def consumers(self) -> "List[ConsumerInfo]":
        """Every consumer of this pool, as information records."""
        from quorlane._consumer import listed

        return listed(self._h())

    def remove_consumer(self, name: str) -> None:
        err = ctypes.POINTER(CError)()
        if lib.qrln_consumer_delete(self._h(), _c_text(name, "name"), ctypes.byref(err)) != 0:
            _raise(err)

    def follow(
        self,
        since: Optional[int] = None,
        max: Optional[int] = None,
        timeout: Optional[float] = None,
        new: bool = False,
        *,
        last: Optional[int] = None,
        tags: Optional[Iterable[str]] = None,
        any_tag: bool = False,
        all_tags: bool = False,
        no_tags: Optional[Iterable[str]] = None,
        since_time: Optional[TimeLike] = None,
        until_time: Optional[TimeLike] = None,
        where: Union[None, str, Sequence[str], Filter] = None,
        on_drop: str = "warn",
    ) -> Follow:
        """Iterates over the messages from ``since`` (default: the oldest held), then new ones.

        ``new=True`` starts after the newest message held now, ``last=N`` with the newest N
        held (as ``tail -n N -f``). ``max`` ends the iteration after that many messages (of
        those that pass the filters), ``timeout`` (seconds, counted from this call) at a
        deadline. Filters: ``tags`` (any of them, or every one with ``all_tags=True``),
        ``no_tags``, ``since_time``/``until_time`` (datetimes, or ints of nanoseconds since
        the epoch; an ``until_time`` in the past reads what is held and ends) and ``where``
        (expressions on the data, see Filter). Messages evicted before they could be read are
        counted in ``dropped`` and, by ``on_drop``, warned of (DroppedWarning, the default),
        raised (Dropped) or ignored. The follower has its own file and mapping: it outlives
        this pool object. Ctrl-C ends a wait at once.
        """
        return self._follow(
            since, max, timeout, new, last, tags, any_tag, all_tags, no_tags, since_time,
            until_time, where, on_drop, snapshot=False,
        )

    def export(
        self,
        file: IO[str],
        since: Optional[int] = None,
        *,
        tags: Optional[Iterable[str]] = None,
        any_tag: bool = False,
        all_tags: bool = False,
        no_tags: Optional[Iterable[str]] = None,
        since_time: Optional[TimeLike] = None,
        until_time: Optional[TimeLike] = None,
        where: Union[None, str, Sequence[str], Filter] = None,
        data_only: bool = False,
    ) -> int:
        """Writes every message held now (from ``since``, through the filters of follow) to
        ``file`` as JSON lines, as ``quorlane export`` does (``data_only``: only the data);
        returns how many were written. ``quorlane import`` reads the lines back."""
        written = 0
        with self._follow(
            since, None, None, False, None, tags, any_tag, all_tags, no_tags, since_time,
            until_time, where, "ignore", snapshot=True,
        ) as messages:
            for m in messages:
                if data_only:
                    file.write(_json.dumps(m.data, separators=(",", ":"), ensure_ascii=False))
                else:
                    file.write(m.json)
                file.write("\n")
                written += 1
        return written

    def _follow(
        self,
        since: Optional[int],
        max: Optional[int],
        timeout: Optional[float],
        new: bool,
        last: Optional[int],
        tags: Optional[Iterable[str]],
        any_tag: bool,
        all_tags: bool,
        no_tags: Optional[Iterable[str]],
        since_time: Optional[TimeLike],
        until_time: Optional[TimeLike],
        where: Union[None, str, Sequence[str], Filter],
        on_drop: str,
        snapshot: bool,
    ) -> Follow:
        if sum(x for x in (new, since is not None, last is not None)) > 1:
            raise Usage("since, new and last exclude each other")
        if max is not None and max < 0:
            raise Usage("max must not be negative")
        if last is not None and last < 0:
            raise Usage("last must not be negative")
        if timeout is not None and timeout < 0:
            raise Usage("timeout must not be negative")
        if on_drop not in _DROP_ACTIONS:
            raise Usage("on_drop is one of " + ", ".join(_DROP_ACTIONS))
        keep = _tag_test(tags, all_tags, any_tag, no_tags)
        where_filter = where if isinstance(where, Filter) or where is None else Filter(where)
        self._h()
        start = _time.monotonic()
        deadline = start + timeout if timeout is not None else None
        info = self.info()
        if new or last is not None:
            newest = info.newest_seq or 0
            since = newest + 1
            if last is not None and newest:
                since = builtins.max(1, newest + 1 - last)
                if info.oldest_seq is not None and since < info.oldest_seq:
                    since = None  # fewer are held: from the oldest, without a gap to report
        if since_time is not None:
            found = ctypes.c_uint64()
            err = ctypes.POINTER(CError)()
            if lib.qrln_pool_find_time(
                self._h(), _ns_of(since_time, "since_time"), ctypes.byref(found), ctypes.byref(err)
            ) < 0:
                _raise(err)
            since = found.value if since is None else builtins.max(since, found.value)
        stop_after: Optional[int] = None
        until_ns: Optional[int] = None
        if until_time is not None:
            until_ns = _ns_of(until_time, "until_time")
            now_ns = _time.time_ns()
            if until_ns <= now_ns:
                snapshot = True  # nothing stamped later than now can be before the end
            else:
                left = (until_ns - now_ns) / 1e9
                deadline = min(deadline, start + left) if deadline is not None else start + left
        if snapshot:
            if info.newest_seq is None:
                stop_after = 0
            else:
                stop_after = info.newest_seq
        return Follow(
            self._path, _seq(since) if since is not None else None, max, deadline, stop_after,
            until_ns, keep, where_filter, on_drop,
        )


def _seq(seq: int) -> int:
    if not isinstance(seq, int) or isinstance(seq, bool):
        raise TypeError("a sequence number is an int, not %s" % type(seq).__name__)
    if seq < 0 or seq >= 1 << 64:
        raise Usage("sequence number out of range")
    return seq


def _tag_bytes(tag: object) -> bytes:
    if not isinstance(tag, str):
        raise TypeError("tags must be str, not %s" % type(tag).__name__)
    raw = tag.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise Usage("tag contains a NUL byte")
    return raw


# Making a ctypes array type costs far more than an append: one per length, kept.
_tag_array_types: Dict[int, Any] = {}


def _tag_array_type(n: int) -> Any:
    t = _tag_array_types.get(n)
    if t is None:
        t = _tag_array_types[n] = ctypes.c_char_p * n
    return t


_SUFFIX = b".quorlane"


def default_pool_dir() -> str:
    """The pool directory when none is given: $QUORLANE_DIR, else $HOME/.quorlane/pools."""
    env = os.environ.get("QUORLANE_DIR")
    if env:
        return env
    return os.path.join(os.environ.get("HOME", ""), ".quorlane", "pools")


class Client:
    """Pools on this machine: names resolve in ``pool_dir`` (default ``$QUORLANE_DIR``, else
    ``$HOME/.quorlane/pools``, with ".quorlane" appended); a reference with "/" is a path."""

    def __init__(self, pool_dir: Optional[PathLike] = None) -> None:
        handle = ctypes.c_void_p()
        err = ctypes.POINTER(CError)()
        if pool_dir is None and os.environ.get("QUORLANE_DIR"):
            pool_dir = os.environ["QUORLANE_DIR"]
        dir_text = _c_text(pool_dir, "pool_dir") if pool_dir is not None else None
        if lib.qrln_client_new(dir_text, ctypes.byref(handle), ctypes.byref(err)) < 0:
            _raise(err)
        self.pool_dir: str = os.fsdecode(dir_text) if dir_text is not None else default_pool_dir()
        self._handle = handle.value
        self._finalizer = weakref.finalize(self, lib.qrln_client_free, handle.value)

    def close(self) -> None:
        """Releases the client; pools opened through it stay open."""
        self._finalizer()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def path_of(self, name: PathLike) -> str:
        """The file a pool reference names."""
        return os.fsdecode(self._path_bytes(_c_text(name, "pool name")))

    def _path_bytes(self, ref: bytes) -> bytes:
        if b"/" in ref:
            return ref
        if b"://" in ref:
            raise Usage("remote pool refs are not supported")
        file = ref if ref.endswith(_SUFFIX) else ref + _SUFFIX
        return os.path.join(os.fsencode(self.pool_dir), file)

    def _pool(self, fn: Any, name: PathLike, *size: int) -> Pool:
        if not self._finalizer.alive:
            raise Usage("client is closed")
        ref = _c_text(name, "pool name")
        handle = ctypes.c_void_p()
        err = ctypes.POINTER(CError)()
        if fn(self._handle, ref, *size, ctypes.byref(handle), ctypes.byref(err)) < 0:
            _raise(err)
        return Pool(handle.value, os.fsdecode(ref), self._path_bytes(ref))

    def create(
        self,
        name: PathLike,
        size: int = 0,
        mode: Optional[int] = None,
        group: Optional[Union[str, int]] = None,
    ) -> Pool:
        """Creates a new pool file of ``size`` bytes (0: 1 MiB) and opens it; raises
        AlreadyExists when the file is there. ``mode``
        (permission bits, at most 0o777) is set as given, else 0o666 less the umask;
        ``group`` (a name or id) becomes the file's group. Whoever can read the file reads
        every message, and can hold the append lock: share pools with trusted users only."""
        if mode is None and group is None:
            return self._pool(lib.qrln_pool_create, name, _size(size))
        options = CCreateOptions()
        lib.qrln_pool_create_options_init(ctypes.byref(options))
        options.size_bytes = _size(size)
        if mode is not None:
            if not isinstance(mode, int) or isinstance(mode, bool):
                raise TypeError("mode is an int of permission bits")
            if mode < 0 or mode > 0o777:
                raise Usage("mode must be permission bits (at most 0777)")
            options.mode = mode
            options.has_mode = 1
        if group is not None:
            if isinstance(group, bool) or not isinstance(group, (str, int)):
                raise TypeError("group is a name or an int id")
            options.group = _c_text(str(group), "group")
        return self._pool(lib.qrln_pool_create_with_options, name, ctypes.byref(options))

    def open(self, name: PathLike) -> Pool:
        """Opens an existing pool."""
        return self._pool(lib.qrln_pool_open, name)

    def open_or_create(self, name: PathLike, size: int = 0) -> Pool:
        """Opens the pool, or creates it with ``size`` bytes (0: 1 MiB) when it does not
        exist; safe when other processes do the same at once. An existing file of another
        user is refused (Permission, "pool file belongs to another user")."""
        return self._pool(lib.qrln_pool_open_or_create, name, _size(size))

    def list_pools(self) -> List[str]:
        """The names of the pools in the pool directory (files ending in ".quorlane"), sorted."""
        try:
            entries = os.listdir(os.fsencode(self.pool_dir))
        except FileNotFoundError:
            return []
        names = [
            os.fsdecode(e[: -len(_SUFFIX)])
            for e in entries
            if e.endswith(_SUFFIX) and os.path.isfile(os.path.join(os.fsencode(self.pool_dir), e))
        ]
        return sorted(names)

    def remove(self, name: PathLike, force: bool = False) -> None:
        """Removes a pool: its file and its named semaphore, as ``quorlane rm`` does. A pool
        that another process is appending to at this moment raises Busy unless ``force``;
        a file that is not a pool raises Usage and stays."""
        path = self._path_bytes(_c_text(name, "pool name"))
        shown = os.fsdecode(path)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
        except FileNotFoundError:
            raise NotFound("no pool file there", shown, code=3) from None
        except OSError as e:
            raise _os_error(e, shown) from None
        try:
            if os.pread(fd, 4, 0) != _POOL_MAGIC:
                raise Usage("not a pool file; nothing was removed", shown, code=2)
            if not force:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    raise Busy(
                        "pool in use: another process holds its append lock right now", shown,
                        code=5,
                    ) from None
            # The semaphore is named after the canonical path, which is gone after the unlink.
            digest = hashlib.sha256(os.path.realpath(path)).hexdigest()
            try:
                os.unlink(path)
            except OSError as e:
                raise _os_error(e, shown) from None
            try:
                os.unlink("/dev/shm/sem.qrln-" + digest)
            except FileNotFoundError:
                pass  # never posted: nothing was appended
        finally:
            os.close(fd)


_POOL_MAGIC = b"QRLN"


def _os_error(e: OSError, path: str) -> Error:
    from quorlane._errors import IoError, PermissionDenied

    if e.errno in (_errno.EACCES, _errno.EPERM):
        return PermissionDenied(e.strerror or "permission denied", path, code=6)
    return IoError(e.strerror or "input/output error", path, code=8)


def list_pools(pool_dir: Optional[PathLike] = None) -> List[str]:
    """The pool names of ``pool_dir`` (default as for Client)."""
    with Client(pool_dir) as client:
        return client.list_pools()


def remove(name: PathLike, pool_dir: Optional[PathLike] = None, force: bool = False) -> None:
    """Removes a pool by name or path (see Client.remove)."""
    with Client(pool_dir) as client:
        client.remove(name, force)


def _size(size: int) -> int:
    if not isinstance(size, int) or isinstance(size, bool):
        raise TypeError("size is an int number of bytes")
    if size < 0 or size >= 1 << 64:
        raise Usage("size out of range")
    return size


def open(name: PathLike, pool_dir: Optional[PathLike] = None) -> Pool:  # noqa: A001
    """Opens an existing pool by name (in ``pool_dir``, default ``$HOME/.quorlane/pools``)
    or path."""
    with Client(pool_dir) as client:
        return client.open(name)
