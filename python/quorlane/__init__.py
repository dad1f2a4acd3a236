"""quorlane: local, file-backed message pools, over libquorlane.

    import quorlane

    with quorlane.Client("/tmp/pools").open_or_create("orders") as pool:
        message = pool.append({"item": "tea"}, tags=["shop-1"])
        print(pool.get(message.seq).data)
        for m in pool.follow(since=1, timeout=1.0):
            print(m.seq, m.time, m.tags, m.data)

Without a directory, pool names resolve in $QUORLANE_DIR, else $HOME/.quorlane/pools.
The library is found through the environment variable QUORLANE_LIBRARY, then beside an
installed prefix, then in the build tree.
"""

from __future__ import annotations

from quorlane._errors import (
    AlreadyExists,
    Busy,
    Corrupt,
    Dropped,
    DroppedWarning,
    Error,
    InternalError,
    IoError,
    NotFound,
    PermissionDenied,
    Usage,
)
from quorlane._library import lib as _lib
from quorlane._pool import (
    Client,
    Filter,
    Follow,
    Lite3Frame,
    Message,
    Pool,
    PoolInfo,
    default_pool_dir,
    list_pools,
    open,
    remove,
)
from quorlane._consumer import Consumer, ConsumerInfo, ConsumerMessage

__version__: str = _lib.qrln_version().decode("ascii")


def error_kind_name(code: int) -> str:
    """The library's name of an error code ("NotFound", ...; "Unknown" for others)."""
    return _lib.qrln_error_kind_name(code).decode("ascii")


__all__ = [
    "AlreadyExists",
    "Busy",
    "Client",
    "Consumer",
    "ConsumerInfo",
    "ConsumerMessage",
    "Corrupt",
    "Dropped",
    "DroppedWarning",
    "Error",
    "Filter",
    "Follow",
    "InternalError",
    "IoError",
    "Lite3Frame",
    "Message",
    "NotFound",
    "PermissionDenied",
    "Pool",
    "PoolInfo",
    "Usage",
    "default_pool_dir",
    "error_kind_name",
    "list_pools",
    "open",
    "remove",
]
