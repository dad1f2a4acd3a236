"""The library's error kinds as exception classes."""

from __future__ import annotations

from typing import Dict, Optional, Type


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
    """No such pool file, or no such message (evicted or not yet written)."""

    kind = "NotFound"


class AlreadyExists(Error):
    """Part of the library's vocabulary; not reported by any call."""

    kind = "AlreadyExists"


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
