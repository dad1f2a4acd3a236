/*
 * quorlane: local, file-backed message pools.
 *
 * Every fallible function returns 0 on success and -1 on failure (the stream `next`
 * functions return 1 when a message was delivered and 0 when the stream has ended). The
 * last argument is an error out-pointer that may be NULL; on failure it receives a record
 * to release with qrln_error_free. Everything the library hands out is released with the
 * matching free function, never with free().
 *
 * Threads: a qrln_pool may be shared by threads (appends through one handle take turns, reads
 * run in parallel), and a qrln_client is only read. A qrln_stream is one thread's at a time: its
 * next calls must not overlap.
 */
#ifndef QUORLANE_H
#define QUORLANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QRLN_API __attribute__((visibility("default")))
#else
#define QRLN_API
#endif

/* qrln_error.code: the error's kind plus one. */
#define QRLN_ERR_INTERNAL 1
#define QRLN_ERR_USAGE 2
#define QRLN_ERR_NOT_FOUND 3
#define QRLN_ERR_ALREADY_EXISTS 4 /* never reported */
#define QRLN_ERR_BUSY 5
#define QRLN_ERR_PERMISSION 6
#define QRLN_ERR_CORRUPT 7
#define QRLN_ERR_IO 8

/* Durability of an append. */
#define QRLN_DURABILITY_FAST 0  /* return after the commit */
#define QRLN_DURABILITY_FLUSH 1 /* flush the written ranges to storage first */

typedef struct qrln_client qrln_client;
typedef struct qrln_pool qrln_pool;
typedef struct qrln_stream qrln_stream;

typedef struct qrln_error {
  int32_t code;    /* QRLN_ERR_*, never 0 */
  char *message;   /* "" when the error has none; NULL if it held a NUL byte */
  char *path;      /* UTF-8 (invalid bytes as U+FFFD); NULL when there is none */
  uint64_t seq;    /* meaningful when has_seq */
  uint64_t offset; /* meaningful when has_offset */
  bool has_seq;
  bool has_offset;
} qrln_error;

/* Caller-owned record; `data` is allocated by the library, exactly `len` bytes, no NUL. */
typedef struct qrln_buf {
  uint8_t *data;
  size_t len;
} qrln_buf;

/* Caller-owned record; `payload` is a private copy of the stored lite3 document. */
typedef struct qrln_lite3_frame {
  uint64_t seq;
  uint64_t timestamp_ns;
  uint32_t flags;
  uint8_t *payload;
  size_t payload_len;
} qrln_lite3_frame;

/* Caller-owned record filled by the function of the same name, so it is always written
 * `struct qrln_pool_info` (as with POSIX stat); sizes in bytes. Sequence numbers and
 * timestamps (nanoseconds since the Unix epoch) are 0 when the pool is empty; a timestamp is
 * also 0 when its message was evicted while the information was gathered. */
struct qrln_pool_info {
  uint64_t file_size;
  uint64_t index_offset;
  uint64_t index_size_bytes;
  uint64_t ring_offset;
  uint64_t ring_size;
  uint64_t oldest_seq;
  uint64_t newest_seq;
  uint64_t message_count;
  uint64_t used_bytes;
  uint64_t free_bytes;
  uint64_t utilization_bp; /* ten-thousandths of the ring in use */
  uint64_t oldest_timestamp_ns;
  uint64_t newest_timestamp_ns;
  uint32_t index_capacity;
};

/* The library's version text, e.g. "0.1.0"; a static string. */
QRLN_API const char *qrln_version(void);

/* The name of a QRLN_ERR_* code: "Internal", "Usage", "NotFound", "AlreadyExists", "Busy",
 * "Permission", "Corrupt" or "Io"; "Unknown" for any other value. A static string. */
QRLN_API const char *qrln_error_kind_name(int32_t code);

/* Client: the pool directory in which pool names are resolved. NULL means
 * $HOME/.quorlane/pools. */
QRLN_API int32_t qrln_client_new(const char *pool_dir, qrln_client **out_client,
                                 qrln_error **out_err);
QRLN_API void qrln_client_free(qrln_client *client);

QRLN_API void qrln_error_free(qrln_error *err);
QRLN_API void qrln_buf_free(qrln_buf *buf);
QRLN_API void qrln_lite3_frame_free(qrln_lite3_frame *frame);

/* Pools. `pool_ref` is a name (resolved in the client's pool directory, ".quorlane"
 * appended) or, when it contains "/", a file path. size_bytes 0 means 1 MiB. */
QRLN_API int32_t qrln_pool_create(qrln_client *client, const char *pool_ref,
                                  uint64_t size_bytes, qrln_pool **out_pool,
                                  qrln_error **out_err);
QRLN_API int32_t qrln_pool_open(qrln_client *client, const char *pool_ref,
                                qrln_pool **out_pool, qrln_error **out_err);
/* Opens the pool, or creates it with size_bytes (0: 1 MiB) when no file exists. Safe when
 * several processes do it at once: a pool file appears under its name only complete, and
 * whoever loses the race to create it opens the winner's pool (with the winner's size). An
 * existing file owned by another user is refused (QRLN_ERR_PERMISSION, "pool file belongs to
 * another user"): in a shared directory it may have been planted to read what is appended.
 * qrln_pool_open opens such a file when that is meant. */
QRLN_API int32_t qrln_pool_open_or_create(qrln_client *client, const char *pool_ref,
                                          uint64_t size_bytes, qrln_pool **out_pool,
                                          qrln_error **out_err);
QRLN_API void qrln_pool_free(qrln_pool *pool);

/* Creation options: fill with qrln_pool_create_options_init, then set what you mean. A pool
 * holds every message in the clear: whoever can read the file reads them all, and whoever
 * can open it can also hold its append lock, stopping appends until they let go. */
typedef struct qrln_pool_create_options {
  uint64_t size_bytes; /* 0: 1 MiB */
  uint32_t mode;       /* permission bits (at most 0777), set as given, when has_mode is
                          non-zero; otherwise 0666 less the umask */
  int32_t has_mode;
  const char *group;   /* group name or decimal id of the new file; NULL: the creator's.
                          Needs membership of the group (or privilege) */
} qrln_pool_create_options;

/* Defaults: 1 MiB, mode 0666 less the umask, the creator's group. */
QRLN_API void qrln_pool_create_options_init(qrln_pool_create_options *options);
/* As qrln_pool_create. The file gets its group and mode before any pool content, so nobody
 * outside them can open it at any time. */
QRLN_API int32_t qrln_pool_create_with_options(qrln_client *client, const char *pool_ref,
                                               const qrln_pool_create_options *options,
                                               qrln_pool **out_pool, qrln_error **out_err);

/* The pool's geometry, sequence bounds and use, into the caller's record; allocates nothing. */
QRLN_API int32_t qrln_pool_info(qrln_pool *pool, struct qrln_pool_info *out_info,
                                qrln_error **out_err);

/* Appends and reads. The message JSON text is
 * {"data":{...},"meta":{"tags":[...]},"seq":N,"time":"RFC 3339"}. */
QRLN_API int32_t qrln_pool_append_json(qrln_pool *pool, const uint8_t *json_bytes,
                                       size_t json_len, const char *const *tags,
                                       size_t tags_len, uint32_t durability,
                                       qrln_buf *out_message, qrln_error **out_err);
/* As qrln_pool_append_json, and the new message's number through out_seq. Either output
 * may be NULL; without out_message no text is built. */
QRLN_API int32_t qrln_pool_append_json_seq(qrln_pool *pool, const uint8_t *json_bytes,
                                           size_t json_len, const char *const *tags,
                                           size_t tags_len, uint32_t durability,
                                           uint64_t *out_seq, qrln_buf *out_message,
                                           qrln_error **out_err);
QRLN_API int32_t qrln_pool_get_json(qrln_pool *pool, uint64_t seq, qrln_buf *out_message,
                                    qrln_error **out_err);
QRLN_API int32_t qrln_pool_get_lite3(qrln_pool *pool, uint64_t seq,
                                     qrln_lite3_frame *out_frame, qrln_error **out_err);
QRLN_API int32_t qrln_pool_append_lite3(qrln_pool *pool, const uint8_t *lite3_bytes,
                                        size_t lite3_len, uint32_t durability,
                                        uint64_t *out_seq, qrln_error **out_err);

/* Time: *out_seq receives the number of the oldest message stored at or after
 * `timestamp_ns` (nanoseconds since the Unix epoch), or, when every message held is older,
 * the number the next append will get, so that a stream opened there waits for it. Numbers
 * and times grow together: this is a search, not a scan. */
QRLN_API int32_t qrln_pool_find_time(qrln_pool *pool, uint64_t timestamp_ns, uint64_t *out_seq,
                                     qrln_error **out_err);

/* A message text of the library read into its parts; every field is allocated by the library
 * and released with qrln_message_free. Texts are UTF-8 bytes without a NUL. */
typedef struct qrln_message {
  uint64_t seq;
  uint64_t timestamp_ns; /* the time, nanoseconds since the Unix epoch */
  qrln_buf time;         /* the time's RFC 3339 text, as in the message */
  qrln_buf data;         /* the JSON text of "data", as in the message */
  qrln_buf *tags;        /* tags_len tags in stored order; NULL when there are none */
  size_t tags_len;
} qrln_message;

/* Reads a message text exactly as the library hands it out (appends, gets, streams); any
 * other bytes fail with QRLN_ERR_USAGE "not a message text". On failure *out_message is left
 * untouched. */
QRLN_API int32_t qrln_message_read(const uint8_t *json_bytes, size_t json_len,
                                   qrln_message *out_message, qrln_error **out_err);
/* Releases the fields and zeroes the record; NULL is ignored, a second call is harmless. */
QRLN_API void qrln_message_free(qrln_message *message);

/* Streams: follow a pool from `since_seq` (or its oldest message), ending after
 * `max_messages` or `timeout_ms` after opening, each applied only when its has_ flag is
 * non-zero. The two names of each function are the same function. */
QRLN_API int32_t qrln_stream_open(qrln_pool *pool, uint64_t since_seq, int32_t has_since,
                                  uint64_t max_messages, int32_t has_max, uint64_t timeout_ms,
                                  int32_t has_timeout, qrln_stream **out_stream,
                                  qrln_error **out_err);
QRLN_API int32_t qrln_lite3_stream_open(qrln_pool *pool, uint64_t since_seq,
                                        int32_t has_since, uint64_t max_messages,
                                        int32_t has_max, uint64_t timeout_ms,
                                        int32_t has_timeout, qrln_stream **out_stream,
                                        qrln_error **out_err);

/* Stream options: fill with qrln_stream_options_init, then set what you mean. */
typedef struct qrln_stream_options {
  uint64_t since_seq;    /* lowest number to deliver, when has_since is non-zero */
  int32_t has_since;
  uint64_t max_messages; /* end after this many messages, when has_max is non-zero */
  int32_t has_max;
  uint64_t timeout_ms;   /* end this long after opening, when has_timeout is non-zero */
  int32_t has_timeout;
  int32_t lite3;         /* non-zero: the caller reads with qrln_lite3_stream_next (both next
                            functions work on every stream) */
  int32_t from_newest;   /* non-zero: only messages appended after opening */
} qrln_stream_options;

/* Defaults: from the oldest message held, no limit, no deadline, JSON messages. */
QRLN_API void qrln_stream_options_init(qrln_stream_options *options);
QRLN_API int32_t qrln_stream_open_with_options(qrln_pool *pool,
                                               const qrln_stream_options *options,
                                               qrln_stream **out_stream, qrln_error **out_err);

/* A stream waits for appends without polling (at most 50 ms late for appenders that do not
 * wake followers). Messages evicted before the stream read them are skipped; their number
 * is counted in *out_count (0 when none). Returns 0, or -1 when an argument is NULL. A
 * damaged stretch of the pool makes one next call fail with QRLN_ERR_CORRUPT, seq set to
 * the first damaged number; the following call goes on after it. */
QRLN_API int32_t qrln_stream_dropped(const qrln_stream *stream, uint64_t *out_count);

QRLN_API int32_t qrln_stream_next(qrln_stream *stream, qrln_buf *out_message,
                                  qrln_error **out_err);
QRLN_API int32_t qrln_lite3_stream_next(qrln_stream *stream, qrln_lite3_frame *out_frame,
                                        qrln_error **out_err);
QRLN_API void qrln_stream_free(qrln_stream *stream);
QRLN_API void qrln_lite3_stream_free(qrln_stream *stream);

/* A message handed out in place by qrln_lite3_stream_next_view: `payload` points into the
 * stream's mapping of the pool and may be read until qrln_stream_free, but an appender may
 * overwrite those bytes once the message is evicted. Read or copy it, then ask
 * qrln_lite3_stream_check: only its 1 makes what was read whole. A stream reads the file that
 * its pool handle opened, also when another file has taken that path since. */
typedef struct qrln_lite3_view {
  uint64_t seq;
  uint64_t timestamp_ns;
  uint32_t flags;
  const uint8_t *payload;
  size_t payload_len;
} qrln_lite3_view;

/* As qrln_lite3_stream_next without the copy: 1, 0 or -1 as there. out_view NULL fails
 * before anything is read. */
QRLN_API int32_t qrln_lite3_stream_next_view(qrln_stream *stream, qrln_lite3_view *out_view,
                                             qrln_error **out_err);
/* After reading a view of this stream: 1 when the message was intact until this call, 0 when
 * it was overwritten meanwhile (discard what was read; the stream counts it as dropped, not
 * delivered, and goes on after it), -1 on failure. */
QRLN_API int32_t qrln_lite3_stream_check(qrln_stream *stream, const qrln_lite3_view *view,
                                         qrln_error **out_err);


/* Durable consumers: a named position in a pool, kept in a file beside it (the pool's path
 * with ".consumers" appended) and shared by every process that pulls from the same name.
 * Each message goes to one puller at a time; one not acknowledged within ack_wait goes out
 * again (at least once). A qrln_consumer is one thread's at a time. */
typedef struct qrln_consumer qrln_consumer;

#define QRLN_START_OLDEST 0 /* the oldest message held at creation */
#define QRLN_START_NEW 1    /* only messages appended after creation */
#define QRLN_START_SEQ 2    /* from start_value, a sequence number */
#define QRLN_START_TIME 3   /* from start_value, nanoseconds since the Unix epoch */

#define QRLN_ACK_EXPLICIT 0 /* each message is acknowledged with qrln_consumer_ack */
#define QRLN_ACK_NONE 1     /* taking a message is its acknowledgement (at most once) */

/* Fixed at creation. Fill with qrln_consumer_options_init, then set what you mean. */
typedef struct qrln_consumer_options {
  int32_t start;            /* QRLN_START_* */
  uint64_t start_value;
  uint64_t ack_wait_ms;     /* default 30000 */
  uint32_t max_deliver;     /* deliveries after which a message is dropped; 0: unlimited */
  uint32_t max_ack_pending; /* default 1000: next waits while the oldest unacknowledged
                               message is this many numbers behind the next to claim */
  int32_t ack_policy;       /* QRLN_ACK_* */
} qrln_consumer_options;

/* Caller-owned: what came with one delivered message. lost_count numbers (from lost_first
 * to lost_last, not all of them between) were evicted by the pool before this consumer was
 * done with them; each loss is reported once, to the next delivery of any puller. */
typedef struct qrln_delivery {
  uint64_t seq;
  uint32_t deliveries; /* 1 on the first delivery */
  uint64_t lost_count;
  uint64_t lost_first;
  uint64_t lost_last;
} qrln_delivery;

struct qrln_consumer_info {
  char name[65];              /* NUL-terminated */
  int32_t start;              /* the options it was made with */
  uint64_t start_value;
  uint64_t ack_wait_ms;
  uint32_t max_deliver;
  uint32_t max_ack_pending;
  int32_t ack_policy;
  uint64_t created_ns;
  uint64_t claim_seq;         /* the next number to hand out for the first time */
  uint64_t ack_floor;         /* every number below it is acknowledged (or lost) */
  uint64_t pending;           /* delivered, not yet acknowledged */
  uint64_t lag;               /* newest number held + 1 - ack_floor */
  uint64_t delivered;         /* first deliveries */
  uint64_t acked;
  uint64_t redelivered;
  uint64_t lost;              /* evicted before they were done */
  uint64_t terminated;        /* dropped after max_deliver deliveries */
  uint64_t oldest_pending_age_ms; /* since the oldest pending message was first delivered */
  bool has_oldest_pending_age;
};

/* Defaults: from the oldest message, ack_wait 30 s, unlimited deliveries, 1000 pending,
 * explicit acknowledgement. */
QRLN_API void qrln_consumer_options_init(qrln_consumer_options *options);
/* Makes the consumer; QRLN_ERR_USAGE "consumer already exists" when it does. */
QRLN_API int32_t qrln_consumer_create(qrln_pool *pool, const char *name,
                                      const qrln_consumer_options *options,
                                      qrln_consumer **out_consumer, qrln_error **out_err);
/* Opens the consumer; when it is missing, QRLN_ERR_NOT_FOUND, or with create_if_missing
 * non-zero it is made with `options` (NULL: the defaults). */
QRLN_API int32_t qrln_consumer_open(qrln_pool *pool, const char *name,
                                    const qrln_consumer_options *options,
                                    int32_t create_if_missing, qrln_consumer **out_consumer,
                                    qrln_error **out_err);
QRLN_API int32_t qrln_consumer_delete(qrln_pool *pool, const char *name, qrln_error **out_err);
/* Every consumer of the pool, into an array released with qrln_consumer_info_list_free
 * (NULL and 0 when there are none). */
QRLN_API int32_t qrln_consumer_list(qrln_pool *pool, struct qrln_consumer_info **out_infos,
                                    size_t *out_count, qrln_error **out_err);
QRLN_API void qrln_consumer_info_list_free(struct qrln_consumer_info *infos);
/* Claims the next message, waiting for it (woken by appends) for at most timeout_ms when
 * has_timeout is non-zero, else as long as it takes. Returns 1 with the message and, when
 * out_delivery is not NULL, its delivery record; 0 when the wait ended without one. */
QRLN_API int32_t qrln_consumer_next(qrln_consumer *consumer, uint64_t timeout_ms,
                                    int32_t has_timeout, qrln_buf *out_message,
                                    qrln_delivery *out_delivery, qrln_error **out_err);
QRLN_API int32_t qrln_consumer_next_lite3(qrln_consumer *consumer, uint64_t timeout_ms,
                                          int32_t has_timeout, qrln_lite3_frame *out_frame,
                                          qrln_delivery *out_delivery, qrln_error **out_err);
/* Acknowledging a number twice succeeds; one never delivered is QRLN_ERR_NOT_FOUND. */
QRLN_API int32_t qrln_consumer_ack(qrln_consumer *consumer, uint64_t seq, qrln_error **out_err);
/* Acknowledges every delivered number up to and including seq. */
QRLN_API int32_t qrln_consumer_ack_upto(qrln_consumer *consumer, uint64_t seq,
                                        qrln_error **out_err);
/* Hands the message out again after delay_ms (0: at once). */
QRLN_API int32_t qrln_consumer_nak(qrln_consumer *consumer, uint64_t seq, uint64_t delay_ms,
                                   qrln_error **out_err);
QRLN_API int32_t qrln_consumer_info(qrln_consumer *consumer, struct qrln_consumer_info *out_info,
                                    qrln_error **out_err);
QRLN_API void qrln_consumer_free(qrln_consumer *consumer);
/* Data filters, compiled once and tested on many messages; a filter is only read by its tests,
 * so threads may share one. Each expression is `PATH OP VALUE` or `has(PATH)`, several may be
 * joined with `and`, and all expressions must hold:
 *   PATH   jq-like, from the message's data: .level  .user.id  .items[0].sku  .["a b"]  .a[-1]
 *   OP     == != < <= > >=, or ~ (a POSIX extended regular expression, found anywhere)
 *   VALUE  a JSON string, number, true, false or null
 * A path that leads nowhere reads as null (`.x != 1` holds without x; has(.x) tells the two
 * apart); numbers compare by value (2 == 2.0); orderings and ~ hold only between two numbers
 * or two strings. A bad expression fails with QRLN_ERR_USAGE, the message naming what was
 * expected, the byte (from 1) and the expression, `offset` that byte from 0. No expressions
 * make a filter that passes everything. */
typedef struct qrln_filter qrln_filter;
QRLN_API int32_t qrln_filter_compile(const char *const *exprs, size_t exprs_len,
                                     qrln_filter **out_filter, qrln_error **out_err);
/* 1 when the message passes, 0 when not, -1 on failure (QRLN_ERR_CORRUPT for a document that
 * cannot be read). The lite3 form takes a stored message document as qrln_pool_get_lite3 and
 * qrln_lite3_stream_next hand out, the JSON form a message text as the other calls do. */
QRLN_API int32_t qrln_filter_test_lite3(const qrln_filter *filter, const uint8_t *lite3_bytes,
                                        size_t lite3_len, qrln_error **out_err);
QRLN_API int32_t qrln_filter_test_frame(const qrln_filter *filter, const qrln_lite3_frame *frame,
                                        qrln_error **out_err);
QRLN_API int32_t qrln_filter_test_json(const qrln_filter *filter, const uint8_t *json_bytes,
                                       size_t json_len, qrln_error **out_err);
QRLN_API void qrln_filter_free(qrln_filter *filter);

#ifdef __cplusplus
}
#endif

#endif /* QUORLANE_H */
