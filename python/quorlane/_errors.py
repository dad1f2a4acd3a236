"""The library's error kinds as exception classes."""

from __future__ import annotations

from typing import Dict, Optional, Tuple, Type


class Error(Exception):
    """A failure reported by libquorlane.

    ``kind`` is the library's name of the error kind ("NotFound", "Usage", ...), ``message``
    its fixed message ("" when it has none), and ``path``, ``seq`` and ``offset`` what the
    failing operation knew, or None.
    """

    kind = "Unknown"

    def __init__(
        self,
        message: str,
        path: Optional[str] = None,
        seq: Optional[int] = None,
        offset: Optional[int] = None,
        code: int = 0,
    ) -> None:
        self.message = message
        self.path = path
        self.seq = seq
        self.offset = offset
        self.code = code
        text = message or self.kind
        if path is not None:
            text += ": " + path
        super().__init__(text)


class InternalError(Error):
    """Something the library did not expect went wrong."""

    kind = "Internal"


class Usage(Error, ValueError):
    """The call was wrong: an invalid argument, JSON text, pool size or reference."""

    kind = "Usage"


class NotFound(Error, LookupError):
    """No such pool file, or no such message (evicted or not yet written). For a message,
    ``held`` is the (oldest, newest) range the pool held then, or None when it was empty."""

    kind = "NotFound"
    held: Optional[Tuple[int, int]] = None


class Busy(Error):
    """The pool is in use in a way that prevents the operation."""

    kind = "Busy"


class PermissionDenied(Error):
    """The operating system refused access to the pool file."""

    kind = "Permission"


class Corrupt(Error):
    """The pool file or a stored message is damaged or not a pool."""

    kind = "Corrupt"


class IoError(Error):
    """An input/output failure of the operating system."""

    kind = "Io"


class AlreadyExists(IoError):
    """A pool file is already there (creating one). The library reports it as an Io failure,
    so handlers of IoError catch it too."""

    kind = "AlreadyExists"


class Dropped(Error):
    """Messages were evicted before a follower could read them (``on_drop="raise"``):
    ``first`` to ``last`` are the numbers lost."""

    kind = "Dropped"

    def __init__(self, first: int, last: int) -> None:
        self.first = first
        self.last = last
        super().__init__(_dropped_text(first, last), seq=first)


class DroppedWarning(UserWarning):
    """Issued by a follower (``on_drop="warn"``, the default) for messages evicted before it
    could read them."""


def _dropped_text(first: int, last: int) -> str:
    if first == last:
        return "message %d was dropped before it could be read" % first
    return "messages %d to %d were dropped before they could be read" % (first, last)


# Indexed by qrln_error.code.
BY_CODE: Dict[int, Type[Error]] = {
    1: InternalError,
    2: Usage,
    3: NotFound,
    4: AlreadyExists,
    5: Busy,
    6: PermissionDenied,
    7: Corrupt,
    8: IoError,
}
