"""Clients, pools, messages and streams over the C interface."""

from __future__ import annotations

import ctypes
import json as _json
import os
import weakref
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, Iterable, Iterator, Mapping, Optional, Tuple, Union

from quorlane._errors import BY_CODE, Error, Usage
from quorlane._library import CBuf, CCreateOptions, CError, CLite3Frame, CPoolInfo, lib

__all__ = ["Client", "Pool", "Follow", "Message", "Lite3Frame", "PoolInfo", "open"]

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
    exc = cls(
        rec.message.decode("utf-8", "replace") if rec.message is not None else "",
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


def _time_from_text(text: str) -> datetime:
    # "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; datetime keeps microseconds, time_text keeps the rest.
    base, _, fraction = text[:-1].partition(".")
    micros = int(fraction[:6].ljust(6, "0")) if fraction else 0
    return datetime(
        int(base[0:4]),
        int(base[5:7]),
        int(base[8:10]),
        int(base[11:13]),
        int(base[14:16]),
        int(base[17:19]),
        micros,
        tzinfo=timezone.utc,
    )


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
    _time: Optional[datetime] = field(default=None, repr=False, compare=False)

    @property
    def data(self) -> Any:
        """The message's data, parsed with the ``json`` module."""
        if self._data is _UNREAD:
            object.__setattr__(self, "_data", _json.loads(self.json)["data"])
        return self._data

    @property
    def time(self) -> datetime:
        """The append time, an aware UTC datetime."""
        if self._time is None:
            object.__setattr__(self, "_time", _time_from_text(self.time_text))
        return self._time  # type: ignore[return-value]

    @classmethod
    def from_json(cls, text: str) -> "Message":
        """Reads the library's message text."""
        doc = _json.loads(text)
        return cls(doc["seq"], doc["time"], tuple(doc["meta"]["tags"]), text, doc["data"])

    @classmethod
    def _appended(cls, seq: int, tags: Tuple[str, ...], text: str) -> "Message":
        # The library's text ends with its time member: {...,"seq":N,"time":"..."}.
        start = text.rindex('"time":"') + 8
        return cls(seq, text[start : text.index('"', start)], tags, text)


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


class Follow:
    """An iterator over a pool's messages, oldest first, waiting for new ones.

    Ends after ``max`` messages or when ``timeout`` seconds have passed since it was opened;
    without either it waits for ever. Close it (or use it in a ``with`` block) to release its
    file and mapping at once.
    """

    def __init__(self, handle: int) -> None:
        self._handle: Optional[int] = handle
        self._finalizer = weakref.finalize(self, lib.qrln_stream_free, handle)

    def __iter__(self) -> "Follow":
        return self

    def __next__(self) -> Message:
        if self._handle is None:
            raise StopIteration
        buf = CBuf()
        err = ctypes.POINTER(CError)()
        rc = lib.qrln_stream_next(self._handle, ctypes.byref(buf), ctypes.byref(err))
        if rc < 0:
            _raise(err)
        if rc == 0:
            self.close()
            raise StopIteration
        return Message.from_json(_take_text(buf))

    def close(self) -> None:
        """Releases the stream; further iteration ends at once."""
        self._handle = None
        self._finalizer()

    def __enter__(self) -> "Follow":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Pool:
    """An open pool file. Close it, or use it as a context manager, to release it at once."""

    def __init__(self, handle: int, ref: str) -> None:
        self._handle: Optional[int] = handle
        self.ref = ref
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
        tag_texts = tuple(tags)
        tag_list = [_tag_bytes(tag) for tag in tag_texts]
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
        return Message._appended(seq.value, tag_texts, _take_text(buf))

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
        """Message ``seq``; raises NotFound when it was evicted or not yet written."""
        return Message.from_json(self.get_json(seq))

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

        return PoolInfo(
            raw.file_size, raw.index_offset, raw.index_capacity, raw.index_size_bytes,
            raw.ring_offset, raw.ring_size, opt(raw.oldest_seq), opt(raw.newest_seq),
            raw.message_count, raw.used_bytes, raw.free_bytes, raw.utilization_bp,
            _datetime_from_ns(raw.oldest_timestamp_ns) if raw.oldest_timestamp_ns else None,
            _datetime_from_ns(raw.newest_timestamp_ns) if raw.newest_timestamp_ns else None,
            opt(raw.oldest_timestamp_ns), opt(raw.newest_timestamp_ns),
        )

    def follow(
        self,
        since: Optional[int] = None,
        max: Optional[int] = None,
        timeout: Optional[float] = None,
        new: bool = False,
    ) -> Follow:
        """Iterates over the messages from ``since`` (default: the oldest held), then new ones.

        ``new=True`` starts after the newest message held now. ``max`` ends the iteration
        after that many messages, ``timeout`` (seconds, counted from this call) at a
        deadline. The stream has its own file and mapping: it outlives this pool object.
        """
        if new and since is not None:
            raise Usage("since and new exclude each other")
        if max is not None and max < 0:
            raise Usage("max must not be negative")
        if timeout is not None and timeout < 0:
            raise Usage("timeout must not be negative")
        handle = self._h()
        if new:
            newest = self.info().newest_seq
            since = newest + 1 if newest is not None else None
        stream = ctypes.c_void_p()
        err = ctypes.POINTER(CError)()
        rc = lib.qrln_stream_open(
            handle,
            _seq(since) if since is not None else 0, since is not None,
            max if max is not None else 0, max is not None,
            int(timeout * 1000) if timeout is not None else 0, timeout is not None,
            ctypes.byref(stream), ctypes.byref(err),
        )
        if rc < 0:
            _raise(err)
        return Follow(stream.value)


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


class Client:
    """Pools on this machine: names resolve in ``pool_dir`` (default
    ``$HOME/.quorlane/pools``, with ".quorlane" appended); a reference with "/" is a path."""

    def __init__(self, pool_dir: Optional[PathLike] = None) -> None:
        handle = ctypes.c_void_p()
        err = ctypes.POINTER(CError)()
        dir_text = _c_text(pool_dir, "pool_dir") if pool_dir is not None else None
        if lib.qrln_client_new(dir_text, ctypes.byref(handle), ctypes.byref(err)) < 0:
            _raise(err)
        self._handle = handle.value
        self._finalizer = weakref.finalize(self, lib.qrln_client_free, handle.value)

    def close(self) -> None:
        """Releases the client; pools opened through it stay open."""
        self._finalizer()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _pool(self, fn: Any, name: PathLike, *size: int) -> Pool:
        if not self._finalizer.alive:
            raise Usage("client is closed")
        ref = _c_text(name, "pool name")
        handle = ctypes.c_void_p()
        err = ctypes.POINTER(CError)()
        if fn(self._handle, ref, *size, ctypes.byref(handle), ctypes.byref(err)) < 0:
            _raise(err)
        return Pool(handle.value, os.fsdecode(ref))

    def create(
        self,
        name: PathLike,
        size: int = 0,
        mode: Optional[int] = None,
        group: Optional[Union[str, int]] = None,
    ) -> Pool:
        """Creates a new pool file of ``size`` bytes (0: 1 MiB) and opens it. ``mode``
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
