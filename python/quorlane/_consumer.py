"""Durable consumers: named positions in a pool, shared by every process that pulls from them."""

from __future__ import annotations

import ctypes
import weakref
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from typing import Any, Iterator, List, Optional, Union

from quorlane._errors import Usage
from quorlane._library import CBuf, CConsumerInfo, CConsumerOptions, CDelivery, CError, lib

__all__ = ["Consumer", "ConsumerInfo", "ConsumerMessage"]

Start = Union[str, int, datetime]

_START = {"oldest": 0, "new": 1}
_START_SEQ = 2
_START_TIME = 3


def _ms(seconds: float, what: str) -> int:
    if seconds < 0:
        raise Usage(what + " must not be negative")
    return int(seconds * 1000)


@dataclass(frozen=True)
class ConsumerInfo:
    """A consumer's position and counters. ``lag``: messages held at or above the ack floor."""

    name: str
    ack_floor: int
    claim_seq: int
    pending: int
    lag: int
    delivered: int
    acked: int
    redelivered: int
    lost: int
    terminated: int
    oldest_pending_age: Optional[timedelta]
    ack_wait: timedelta
    max_deliver: int
    max_pending: int

    @classmethod
    def _from(cls, raw: CConsumerInfo) -> "ConsumerInfo":
        return cls(
            raw.name.decode("utf-8", "replace"),
            raw.ack_floor,
            raw.claim_seq,
            raw.pending,
            raw.lag,
            raw.delivered,
            raw.acked,
            raw.redelivered,
            raw.lost,
            raw.terminated,
            timedelta(milliseconds=raw.oldest_pending_age_ms) if raw.has_oldest_pending_age else None,
            timedelta(milliseconds=raw.ack_wait_ms),
            raw.max_deliver,
            raw.max_ack_pending,
        )


def _consumer_message_type() -> Any:
    from quorlane._pool import Message

    @dataclass(frozen=True)
    class ConsumerMessage(Message):
        """A message handed out by a consumer; ``ack()`` or ``nak()`` it through that consumer.

        ``deliveries`` is 1 on the first delivery. ``lost`` counts the numbers (from
        ``lost_first`` to ``lost_last``) the pool evicted before the consumer was done with
        them, reported once.
        """

        deliveries: int = 1
        lost: int = 0
        lost_first: int = 0
        lost_last: int = 0
        _consumer: Any = field(default=None, repr=False, compare=False)

        def ack(self) -> None:
            self._consumer.ack(self.seq)

        def nak(self, delay: float = 0.0) -> None:
            """Hands the message out again after ``delay`` seconds."""
            self._consumer.nak(self.seq, delay)

    return ConsumerMessage


class Consumer:
    """A durable consumer of a pool, as an iterator and a context manager.

    Iterating waits for each next message (for at most ``timeout`` seconds when one was given,
    then ends). One thread's at a time.
    """

    def __init__(self, handle: int, name: str, timeout: Optional[float]) -> None:
        self._handle: Optional[int] = handle
        self.name = name
        self._timeout = timeout
        self._finalizer = weakref.finalize(self, lib.qrln_consumer_free, handle)

    def _h(self) -> int:
        if self._handle is None:
            raise Usage("consumer is closed")
        return self._handle

    def close(self) -> None:
        self._finalizer()
        self._handle = None

    def __enter__(self) -> "Consumer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Any]:
        while True:
            message = self.next(self._timeout)
            if message is None:
                return
            yield message

    def next(self, timeout: Optional[float] = None) -> Optional[Any]:
        """The next message, waiting at most ``timeout`` seconds (None: as long as it takes)."""
        from quorlane._pool import _raise, _take_text

        buf = CBuf()
        delivery = CDelivery()
        err = ctypes.POINTER(CError)()
        rc = lib.qrln_consumer_next(
            self._h(),
            _ms(timeout, "timeout") if timeout is not None else 0,
            timeout is not None,
            ctypes.byref(buf),
            ctypes.byref(delivery),
            ctypes.byref(err),
        )
        if rc < 0:
            _raise(err)
        if rc == 0:
            return None
        import json as _json

        text = _take_text(buf)
        doc = _json.loads(text)
        return _ConsumerMessage(
            doc["seq"], doc["time"], tuple(doc["meta"]["tags"]), text, doc["data"], None,
            delivery.deliveries, delivery.lost_count, delivery.lost_first, delivery.lost_last, self,
        )

    def _call(self, fn: Any, *args: Any) -> None:
        from quorlane._pool import _raise

        err = ctypes.POINTER(CError)()
        if fn(self._h(), *args, ctypes.byref(err)) != 0:
            _raise(err)

    def ack(self, seq: int) -> None:
        self._call(lib.qrln_consumer_ack, seq)

    def ack_upto(self, seq: int) -> None:
        """Acknowledges every delivered number up to and including ``seq``."""
        self._call(lib.qrln_consumer_ack_upto, seq)

    def nak(self, seq: int, delay: float = 0.0) -> None:
        self._call(lib.qrln_consumer_nak, seq, _ms(delay, "delay"))

    def info(self) -> ConsumerInfo:
        raw = CConsumerInfo()
        self._call(lib.qrln_consumer_info, ctypes.byref(raw))
        return ConsumerInfo._from(raw)


_ConsumerMessage = _consumer_message_type()
ConsumerMessage = _ConsumerMessage


def options(
    start: Start, ack_wait: Optional[float], max_deliver: Optional[int], max_pending: Optional[int], no_ack: bool
) -> CConsumerOptions:
    o = CConsumerOptions()
    lib.qrln_consumer_options_init(ctypes.byref(o))
    if isinstance(start, str):
        if start not in _START:
            raise Usage('start must be "oldest", "new", a sequence number or a datetime')
        o.start = _START[start]
    elif isinstance(start, datetime):
        from quorlane._pool import _EPOCH

        if start.tzinfo is None:
            raise Usage("start must be an aware datetime")
        o.start, o.start_value = _START_TIME, max(0, (start - _EPOCH) // timedelta(microseconds=1) * 1000)
    elif isinstance(start, int) and not isinstance(start, bool) and start >= 0:
        o.start, o.start_value = _START_SEQ, start
    else:
        raise Usage('start must be "oldest", "new", a sequence number or a datetime')
    if ack_wait is not None:
        o.ack_wait_ms = _ms(ack_wait, "ack_wait")
    if max_deliver is not None:
        o.max_deliver = max_deliver
    if max_pending is not None:
        o.max_ack_pending = max_pending
    o.ack_policy = 1 if no_ack else 0
    return o


def listed(pool_handle: int) -> List[ConsumerInfo]:
    from quorlane._pool import _raise

    raw = ctypes.POINTER(CConsumerInfo)()
    count = ctypes.c_size_t()
    err = ctypes.POINTER(CError)()
    if lib.qrln_consumer_list(pool_handle, ctypes.byref(raw), ctypes.byref(count), ctypes.byref(err)) != 0:
        _raise(err)
    try:
        return [ConsumerInfo._from(raw[i]) for i in range(count.value)]
    finally:
        lib.qrln_consumer_info_list_free(raw)
