"""Finding and loading libquorlane, and the C signatures used by the package."""

from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path
from typing import Iterator, List, Optional

_SONAME = "libquorlane.so.0"


class CError(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_int32),
        ("message", ctypes.c_char_p),
        ("path", ctypes.c_char_p),
        ("seq", ctypes.c_uint64),
        ("offset", ctypes.c_uint64),
        ("has_seq", ctypes.c_bool),
        ("has_offset", ctypes.c_bool),
    ]


class CBuf(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_size_t)]


class CLite3Frame(ctypes.Structure):
    _fields_ = [
        ("seq", ctypes.c_uint64),
        ("timestamp_ns", ctypes.c_uint64),
        ("flags", ctypes.c_uint32),
        ("payload", ctypes.c_void_p),
        ("payload_len", ctypes.c_size_t),
    ]


class CMessage(ctypes.Structure):
    _fields_ = [
        ("seq", ctypes.c_uint64),
        ("timestamp_ns", ctypes.c_uint64),
        ("time", CBuf),
        ("data", CBuf),
        ("tags", ctypes.POINTER(CBuf)),
        ("tags_len", ctypes.c_size_t),
    ]


class CCreateOptions(ctypes.Structure):
    _fields_ = [
        ("size_bytes", ctypes.c_uint64),
        ("mode", ctypes.c_uint32),
        ("has_mode", ctypes.c_int32),
        ("group", ctypes.c_char_p),
    ]


class CPoolInfo(ctypes.Structure):
    _fields_ = [
        ("file_size", ctypes.c_uint64),
        ("index_offset", ctypes.c_uint64),
        ("index_size_bytes", ctypes.c_uint64),
        ("ring_offset", ctypes.c_uint64),
        ("ring_size", ctypes.c_uint64),
        ("oldest_seq", ctypes.c_uint64),
        ("newest_seq", ctypes.c_uint64),
        ("message_count", ctypes.c_uint64),
        ("used_bytes", ctypes.c_uint64),
        ("free_bytes", ctypes.c_uint64),
        ("utilization_bp", ctypes.c_uint64),
        ("oldest_timestamp_ns", ctypes.c_uint64),
        ("newest_timestamp_ns", ctypes.c_uint64),
        ("index_capacity", ctypes.c_uint32),
    ]


class CConsumerOptions(ctypes.Structure):
    _fields_ = [
        ("start", ctypes.c_int32),
        ("start_value", ctypes.c_uint64),
        ("ack_wait_ms", ctypes.c_uint64),
        ("max_deliver", ctypes.c_uint32),
        ("max_ack_pending", ctypes.c_uint32),
        ("ack_policy", ctypes.c_int32),
    ]


class CDelivery(ctypes.Structure):
    _fields_ = [
        ("seq", ctypes.c_uint64),
        ("deliveries", ctypes.c_uint32),
        ("lost_count", ctypes.c_uint64),
        ("lost_first", ctypes.c_uint64),
        ("lost_last", ctypes.c_uint64),
    ]


class CConsumerInfo(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 65),
        ("start", ctypes.c_int32),
        ("start_value", ctypes.c_uint64),
        ("ack_wait_ms", ctypes.c_uint64),
        ("max_deliver", ctypes.c_uint32),
        ("max_ack_pending", ctypes.c_uint32),
        ("ack_policy", ctypes.c_int32),
        ("created_ns", ctypes.c_uint64),
        ("claim_seq", ctypes.c_uint64),
        ("ack_floor", ctypes.c_uint64),
        ("pending", ctypes.c_uint64),
        ("lag", ctypes.c_uint64),
        ("delivered", ctypes.c_uint64),
        ("acked", ctypes.c_uint64),
        ("redelivered", ctypes.c_uint64),
        ("lost", ctypes.c_uint64),
        ("terminated", ctypes.c_uint64),
        ("oldest_pending_age_ms", ctypes.c_uint64),
        ("has_oldest_pending_age", ctypes.c_bool),
    ]


class CStreamOptions(ctypes.Structure):
    _fields_ = [
        ("since_seq", ctypes.c_uint64),
        ("has_since", ctypes.c_int32),
        ("max_messages", ctypes.c_uint64),
        ("has_max", ctypes.c_int32),
        ("timeout_ms", ctypes.c_uint64),
        ("has_timeout", ctypes.c_int32),
        ("lite3", ctypes.c_int32),
        ("from_newest", ctypes.c_int32),
    ]


def _candidates() -> Iterator[str]:
    """Where the library is looked for, in order."""
    explicit = os.environ.get("QUORLANE_LIBRARY")
    if explicit:
        yield explicit
        return
    # Beside an installed prefix: the environment the package is installed in, then the usual
    # prefixes of `make install`, then the loader's own search (ld.so.cache, LD_LIBRARY_PATH).
    prefixes: List[str] = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local", "/usr"):
        if prefix not in prefixes:
            prefixes.append(prefix)
    for prefix in prefixes:
        for libdir in ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu"):
            path = Path(prefix, libdir, _SONAME)
            if path.exists():
                yield str(path)
    yield _SONAME
    # The build tree: beside this source tree, or the one the package was installed from.
    source_tree = Path(__file__).resolve().parent.parent.parent
    for build in ("build", "build-asan"):
        yield str(source_tree / build / _SONAME)
    try:
        from quorlane._origin import BUILD_TREE  # written by the package's build backend
    except ImportError:
        BUILD_TREE = None
    if BUILD_TREE:
        yield str(Path(BUILD_TREE, _SONAME))


def _load() -> ctypes.CDLL:
    tried: List[str] = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError:
            tried.append(candidate)
    raise ImportError(
        "libquorlane not found; set QUORLANE_LIBRARY to its path (tried: %s)" % ", ".join(tried)
    )


def _declare(lib: ctypes.CDLL) -> None:
    P = ctypes.POINTER
    c_void_p, c_char_p, i32, u32, u64, size = (
        ctypes.c_void_p,
        ctypes.c_char_p,
        ctypes.c_int32,
        ctypes.c_uint32,
        ctypes.c_uint64,
        ctypes.c_size_t,
    )
    err = P(P(CError))
    signatures = {
        "qrln_version": (c_char_p, []),
        "qrln_error_kind_name": (c_char_p, [i32]),
        "qrln_client_new": (i32, [c_char_p, P(c_void_p), err]),
        "qrln_client_free": (None, [c_void_p]),
        "qrln_error_free": (None, [P(CError)]),
        "qrln_buf_free": (None, [P(CBuf)]),
        "qrln_lite3_frame_free": (None, [P(CLite3Frame)]),
        "qrln_pool_create": (i32, [c_void_p, c_char_p, u64, P(c_void_p), err]),
        "qrln_pool_open": (i32, [c_void_p, c_char_p, P(c_void_p), err]),
        "qrln_pool_open_or_create": (i32, [c_void_p, c_char_p, u64, P(c_void_p), err]),
        "qrln_pool_free": (None, [c_void_p]),
        "qrln_pool_create_options_init": (None, [P(CCreateOptions)]),
        "qrln_pool_create_with_options": (
            i32,
            [c_void_p, c_char_p, P(CCreateOptions), P(c_void_p), err],
        ),
        "qrln_pool_info": (i32, [c_void_p, P(CPoolInfo), err]),
        "qrln_pool_append_json_seq": (
            i32,
            [c_void_p, c_char_p, size, P(c_char_p), size, u32, P(u64), P(CBuf), err],
        ),
        "qrln_pool_get_json": (i32, [c_void_p, u64, P(CBuf), err]),
        "qrln_pool_get_lite3": (i32, [c_void_p, u64, P(CLite3Frame), err]),
        "qrln_pool_append_lite3": (i32, [c_void_p, c_char_p, size, u32, P(u64), err]),
        "qrln_stream_open": (i32, [c_void_p, u64, i32, u64, i32, u64, i32, P(c_void_p), err]),
        "qrln_stream_next": (i32, [c_void_p, P(CBuf), err]),
        "qrln_stream_free": (None, [c_void_p]),
        "qrln_consumer_options_init": (None, [P(CConsumerOptions)]),
        "qrln_consumer_open": (i32, [c_void_p, c_char_p, P(CConsumerOptions), i32, P(c_void_p), err]),
        "qrln_consumer_delete": (i32, [c_void_p, c_char_p, err]),
        "qrln_consumer_list": (i32, [c_void_p, P(P(CConsumerInfo)), P(size), err]),
        "qrln_consumer_info_list_free": (None, [P(CConsumerInfo)]),
        "qrln_consumer_next": (i32, [c_void_p, u64, i32, P(CBuf), P(CDelivery), err]),
        "qrln_consumer_ack": (i32, [c_void_p, u64, err]),
        "qrln_consumer_ack_upto": (i32, [c_void_p, u64, err]),
        "qrln_consumer_nak": (i32, [c_void_p, u64, u64, err]),
        "qrln_consumer_info": (i32, [c_void_p, P(CConsumerInfo), err]),
        "qrln_consumer_free": (None, [c_void_p]),
        "qrln_stream_options_init": (None, [P(CStreamOptions)]),
        "qrln_stream_open_with_options": (i32, [c_void_p, P(CStreamOptions), P(c_void_p), err]),
        "qrln_pool_find_time": (i32, [c_void_p, u64, P(u64), err]),
        "qrln_message_read": (i32, [c_char_p, size, P(CMessage), err]),
        "qrln_message_free": (None, [P(CMessage)]),
        "qrln_filter_compile": (i32, [P(c_char_p), size, P(c_void_p), err]),
        "qrln_filter_test_json": (i32, [c_void_p, c_char_p, size, err]),
        "qrln_filter_test_lite3": (i32, [c_void_p, c_char_p, size, err]),
        "qrln_filter_free": (None, [c_void_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


lib: ctypes.CDLL = _load()
_declare(lib)
path: Optional[str] = getattr(lib, "_name", None)
