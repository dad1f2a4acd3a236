/* Appends, gets and streams from C: argument order, the exact message text, streams' limits. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "quorlane.h"
#include "tempdir.h"

/* Shared by all the tests: main opens it before the first and frees it after the last. */
static qrln_client *client;
/* The one error slot the tests pass to the library. Tests that inspect it by hand set it to NULL
   first, so that a stale pointer is not taken for a new error. */
static qrln_error *err;

/* Ends the program on failure, since no test can go on without its pool. Each test uses a name of
   its own because the pools share one client. */
static qrln_pool *new_pool(const char *name, uint64_t size) {
  qrln_pool *pool = NULL;
  if (qrln_pool_create(client, name, size, &pool, &err) != 0) {
    fprintf(stderr, "create %s: %s\n", name, err ? err->message : "?");
    exit(2);
  }
  return pool;
}

/* Appends `json` with no tags; returns the message text in `out` (caller frees). */
static int32_t append(qrln_pool *pool, const char *json, qrln_buf *out) {
  return qrln_pool_append_json(pool, (const uint8_t *)json, strlen(json), NULL, 0, 0, out, &err);
}

/* The "data" member of a message text, up to its ",\"meta\"". */
static int data_is(const qrln_buf *msg, const char *want_data) {
  /* Compares in place, as the data starts after the 8 bytes of {"data":. Requiring ,"meta" right
     behind it makes this an exact match and not just a common beginning. */
  size_t n = strlen(want_data);
  return msg->len > 8 + n && memcmp(msg->data, "{\"data\":", 8) == 0 &&
         memcmp(msg->data + 8, want_data, n) == 0 && memcmp(msg->data + 8 + n, ",\"meta\"", 7) == 0;
}

/* Copies up to 4095 bytes to get a terminated string for strstr. The first "seq": is taken, so the
   data must not have a member of that name, and the number must lie within the copied part. Gives
   0 when nothing is found. */
static uint64_t seq_of(const qrln_buf *msg) {
  char text[4096];
  size_t n = msg->len < sizeof text - 1 ? msg->len : sizeof text - 1;
  memcpy(text, msg->data, n);
  text[n] = '\0';
  const char *p = strstr(text, "\"seq\":");
  return p ? strtoull(p + 6, NULL, 10) : 0;
}

/* Many of these calls are wrong in more than one way, and the expected message tells which check
   comes first. */
static void test_append_argument_order(void) {
  qrln_pool *pool = new_pool("args", 0);
  qrln_buf out = {0};
  const char *tags[] = {"a", NULL};
  /* The pool, the text, the output and the durability are all bad here, and the pool is reported.
     The next call mends just the pool, and the text is next in line. */
  EXPECT_FAILS(qrln_pool_append_json(NULL, NULL, 0, NULL, 0, 9, NULL, &err), QRLN_ERR_USAGE, "pool is null");
  EXPECT_FAILS(qrln_pool_append_json(pool, NULL, 0, NULL, 0, 9, NULL, &err), QRLN_ERR_USAGE, "json_bytes is null");
  EXPECT_FAILS(qrln_pool_append_json(pool, (const uint8_t *)"{\"a\":\"\xff\"}", 9, NULL, 0, 0, &out, &err),
               QRLN_ERR_USAGE, "invalid json utf-8");
  /* The JSON is read before the durability is looked at. */
  EXPECT_FAILS(qrln_pool_append_json(pool, (const uint8_t *)"{", 1, NULL, 0, 2, &out, &err), QRLN_ERR_USAGE,
               "invalid json");
  /* The tag list is read to its given length of 2, so the NULL at index 1 counts as an entry and
     not as an end mark. */
  EXPECT_FAILS(qrln_pool_append_json(pool, (const uint8_t *)"{}", 2, tags, 2, 0, &out, &err), QRLN_ERR_USAGE,
               "tags contains null");
  /* The last byte opens a two-byte sequence that the string's end cuts off. */
  const char *bad_tags[] = {"ok", "bad\xc3"};
  EXPECT_FAILS(qrln_pool_append_json(pool, (const uint8_t *)"{}", 2, bad_tags, 2, 0, &out, &err),
               QRLN_ERR_USAGE, "tags invalid UTF-8");
  EXPECT_FAILS(qrln_pool_append_json(pool, (const uint8_t *)"{}", 2, NULL, 0, 2, &out, &err), QRLN_ERR_USAGE,
               "invalid durability");
  /* Valid JSON of the wrong kind: the text is read without trouble, and the refusal concerns its
     root. */
  EXPECT_FAILS(qrln_pool_append_json(pool, (const uint8_t *)"[1]", 3, NULL, 0, 0, &out, &err), QRLN_ERR_USAGE,
               "data must be object");
  CHECK(out.data == NULL && out.len == 0); /* untouched on every failure */
  /* None of these reached the pool. */
  EXPECT_FAILS(qrln_pool_get_json(pool, 1, &out, &err), QRLN_ERR_NOT_FOUND, "message not found");
  qrln_pool_free(pool);
}

static void test_input_json_rules(void) {
  qrln_pool *pool = new_pool("input", 0);
  qrln_buf out = {0};
  /* The length decides, not the characters behind the pointer: with length 0 the text is empty,
     and that is not JSON. */
  EXPECT_FAILS(qrln_pool_append_json(pool, (const uint8_t *)"{}", 0, NULL, 0, 0, &out, &err), QRLN_ERR_USAGE,
               "invalid json");
  EXPECT_FAILS(append(pool, "{\"a\":1,}", &out), QRLN_ERR_USAGE, "invalid json");
  EXPECT_FAILS(append(pool, "{} {}", &out), QRLN_ERR_USAGE, "invalid json");
  /* All four of JSON's whitespace characters may follow the value, while a second value, as in the
     call above, may not. */
  CHECK(append(pool, "{\"a\":1} \n\t\r", &out) == 0);
  qrln_buf_free(&out);

  /* 128 levels of nesting are refused by the reader; 127 pass it. */
  char deep[300];
  /* The object is one level and the 127 arrays make 128. The text takes 1 + 4 + 127 + 127 + 1 =
     260 bytes plus the terminator, which fits the array. */
  size_t n = 0;
  deep[n++] = '{';
  memcpy(deep + n, "\"a\":", 4);
  n += 4;
  for (int i = 1; i < 128; i++) deep[n++] = '[';
  for (int i = 1; i < 128; i++) deep[n++] = ']';
  deep[n++] = '}';
  deep[n] = '\0';
  EXPECT_FAILS(append(pool, deep, &out), QRLN_ERR_USAGE, "invalid json");
  memmove(deep + 5, deep + 6, n - 6); /* drop one '[' ... */
  n -= 1;
  /* Copies the final brace over the last ']'. The move leaves a stray byte behind the brace, so
     the terminator has to be written again at the shortened end. */
  memmove(deep + n - 2, deep + n - 1, 2); /* ... and one ']' */
  n -= 1;
  deep[n] = '\0';
  err = NULL;
  int32_t rc = append(pool, deep, &out);
  /* Only the reader's limit is tested here. A later step may still refuse this depth, so a failure
     is accepted as long as its message is not "invalid json". */
  if (rc == 0) {
    qrln_buf_free(&out);
  } else {
    CHECK(err != NULL && strcmp(err->message, "invalid json") != 0);
    qrln_error_free(err);
    err = NULL;
  }
  qrln_pool_free(pool);
}

/* Each case goes in once and is compared twice, as the append's own text and as a read from the
   pool. The last entries show that members come out sorted at both levels and that the later of
   two equal names wins. */
static void test_number_forms_and_member_order(void) {
  qrln_pool *pool = new_pool("numbers", 0);
  /* The third field is needed for 2^64 - 1: the append prints it as the integer it was given,
     while the read prints the float that was stored. One more, 2^64, is already a float in the
     append's text. */
  static const struct {
    const char *in;
    const char *data;
    const char *read; /* what a read gives when lite3 stores it otherwise; NULL: the same */
  } cases[] = {
      {"{\"v\":1.0}", "{\"v\":1.0}", NULL},
      {"{\"v\":1e2}", "{\"v\":100.0}", NULL},
      {"{\"v\":1e16}", "{\"v\":1e+16}", NULL},
      {"{\"v\":0.000001}", "{\"v\":1e-6}", NULL},
      {"{\"v\":-0}", "{\"v\":-0.0}", NULL},
      /* lite3 integers are signed: from 2^63 on the stored number is a float. */
      {"{\"v\":18446744073709551615}", "{\"v\":18446744073709551615}", "{\"v\":1.8446744073709552e+19}"},
      {"{\"v\":9223372036854775807}", "{\"v\":9223372036854775807}", NULL},
      {"{\"v\":18446744073709551616}", "{\"v\":1.8446744073709552e+19}", NULL},
      {"{\"v\":-5}", "{\"v\":-5}", NULL},
      {"{\"b\":1,\"a\":{\"d\":[\"x/\\u00e9\"],\"c\":\"\\t\\u0001\"}}", "{\"a\":{\"c\":\"\\t\\u0001\",\"d\":[\"x/\xc3\xa9\"]},\"b\":1}", NULL},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}", NULL},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    qrln_buf out = {0};
    err = NULL;
    CHECK(append(pool, cases[i].in, &out) == 0);
    CHECK(data_is(&out, cases[i].data));
    /* The number is taken from the text before the buffer is freed, and it drives the read below. */
    uint64_t seq = seq_of(&out);
    qrln_buf_free(&out);
    /* A read passes through lite3 and comes back the same. */
    CHECK(qrln_pool_get_json(pool, seq, &out, &err) == 0);
    const char *read = cases[i].read ? cases[i].read : cases[i].data;
    /* Prints the case's index and the text it got, since the check below is the same for every
       case. The length is given because the bytes are printed without relying on a terminator. */
    if (!data_is(&out, read)) fprintf(stderr, "case %zu: %.*s\n", i, (int)out.len, out.data);
    CHECK(data_is(&out, read));
    qrln_buf_free(&out);
  }
  qrln_pool_free(pool);
}

static void test_message_text_and_tags(void) {
  qrln_pool *pool = new_pool("text", 0);
  qrln_buf out = {0};
  /* tags NULL means no tags, whatever tags_len says. */
  CHECK(qrln_pool_append_json(pool, (const uint8_t *)"{}", 2, NULL, 5, 1, &out, &err) == 0);
  /* The time changes with every run, so the text is compared up to the time's opening quote and
     then at its last three bytes. */
  const char *prefix = "{\"data\":{},\"meta\":{\"tags\":[]},\"seq\":1,\"time\":\"";
  CHECK(out.len > strlen(prefix) && memcmp(out.data, prefix, strlen(prefix)) == 0);
  CHECK(memcmp(out.data + out.len - 3, "Z\"}", 3) == 0);
  /* Hands the buffer over to first: both structs point at the same bytes until out is filled
     again, so those bytes are freed once, through first. */
  qrln_buf first = out;

  /* Order, repeats and the empty tag must all survive; the tags are a list, not a set. */
  const char *tags[] = {"b", "a", "b", ""};
  CHECK(qrln_pool_append_json(pool, (const uint8_t *)"{}", 2, tags, 4, 0, &out, &err) == 0);
  const char *want = "{\"data\":{},\"meta\":{\"tags\":[\"b\",\"a\",\"b\",\"\"]},\"seq\":2,";
  CHECK(out.len > strlen(want) && memcmp(out.data, want, strlen(want)) == 0);
  qrln_buf_free(&out);

  /* The append's text and a later read of the same number agree byte for byte. */
  CHECK(qrln_pool_get_json(pool, 1, &out, &err) == 0);
  CHECK(out.len == first.len && memcmp(out.data, first.data, out.len) == 0);
  qrln_buf_free(&out);
  qrln_buf_free(&first);

  /* A NULL out_message fails after the commit: the message is the newest one. */
  EXPECT_FAILS(append(pool, "{\"late\":true}", NULL), QRLN_ERR_USAGE, "out_message is null");
  /* Two appends came before, so the failed call's message is number 3. A caller who repeats an
     append after this error would store the message twice. */
  CHECK(qrln_pool_get_json(pool, 3, &out, &err) == 0);
  CHECK(data_is(&out, "{\"late\":true}"));
  qrln_buf_free(&out);
  /* The message is looked up before the output is checked: number 4 does not exist and reports
     that, while number 3 exists and reports the NULL output. */
  EXPECT_FAILS(qrln_pool_get_json(pool, 4, NULL, &err), QRLN_ERR_NOT_FOUND, "message not found");
  EXPECT_FAILS(qrln_pool_get_json(pool, 3, NULL, &err), QRLN_ERR_USAGE, "out_message is null");
  EXPECT_FAILS(qrln_pool_get_json(NULL, 3, &out, &err), QRLN_ERR_USAGE, "pool is null");
  qrln_pool_free(pool);
}

static void test_not_found_carries_seq(void) {
  qrln_pool *pool = new_pool("evict", 8192); /* a 3584-byte ring */
  qrln_buf out = {0};
  char json[600];
  /* Builds {"pad":"xxx..."}: 8 bytes of opening, 500 of filling, and the closing two with their
     terminator at offset 508, for 510 characters in all. */
  memset(json, 0, sizeof json);
  strcpy(json, "{\"pad\":\"");
  memset(json + 8, 'x', 500);
  strcpy(json + 508, "\"}");
  /* Twenty texts of 510 characters come to 10200, far more than the ring holds, so the early
     messages are overwritten. */
  for (int i = 0; i < 20; i++) {
    CHECK(append(pool, json, &out) == 0);
    qrln_buf_free(&out);
  }
  /* An overwritten number, zero, the next number to be given and a distant one. All four get the
     same code, and each error names the number that was asked for. */
  uint64_t probes[] = {1, 0, 21, 999};
  for (size_t i = 0; i < 4; i++) {
    err = NULL;
    CHECK(qrln_pool_get_json(pool, probes[i], &out, &err) == -1);
    CHECK(err != NULL && err->code == QRLN_ERR_NOT_FOUND && err->has_seq && err->seq == probes[i]);
    qrln_error_free(err);
  }
  CHECK(qrln_pool_get_json(pool, 20, &out, &err) == 0);
  qrln_buf_free(&out);
  qrln_pool_free(pool);
}

static void test_lite3_roundtrip(void) {
  qrln_pool *pool = new_pool("lite3", 0);
  qrln_buf out = {0};
  const char *tags[] = {"t"};
  CHECK(qrln_pool_append_json(pool, (const uint8_t *)"{\"a\":1}", 7, tags, 1, 0, &out, &err) == 0);
  qrln_buf_free(&out);
  qrln_lite3_frame frame = {0};
  /* Message 1 exists, so the NULL output is what fails here; the next call has a good output and a
     missing message. */
  EXPECT_FAILS(qrln_pool_get_lite3(pool, 1, NULL, &err), QRLN_ERR_USAGE, "out_frame is null");
  EXPECT_FAILS(qrln_pool_get_lite3(pool, 2, &frame, &err), QRLN_ERR_NOT_FOUND, "message not found");
  CHECK(qrln_pool_get_lite3(pool, 1, &frame, &err) == 0);
  CHECK(frame.seq == 1 && frame.flags == 0 && frame.payload_len > 0 && frame.timestamp_ns > 0);

  /* Appending the stored bytes again stores them unchanged, under a new number. */
  uint64_t seq = 0;
  EXPECT_FAILS(qrln_pool_append_lite3(pool, NULL, 0, 0, NULL, &err), QRLN_ERR_USAGE, "out_seq is null");
  EXPECT_FAILS(qrln_pool_append_lite3(pool, NULL, 0, 0, &seq, &err), QRLN_ERR_USAGE, "lite3_bytes is null");
  /* The payload is cut to 3 bytes as well, but the durability is checked first. With a good
     durability, the next call's 10 bytes are refused as corrupt. */
  EXPECT_FAILS(qrln_pool_append_lite3(pool, frame.payload, 3, 2, &seq, &err), QRLN_ERR_USAGE,
               "invalid durability");
  EXPECT_FAILS(qrln_pool_append_lite3(pool, frame.payload, 10, 0, &seq, &err), QRLN_ERR_CORRUPT,
               "root is not object");
  /* The failed appends left the number alone, and they used none up either: the next append gets
     2. */
  CHECK(seq == 0);
  CHECK(qrln_pool_append_lite3(pool, frame.payload, frame.payload_len, 1, &seq, &err) == 0);
  CHECK(seq == 2);
  qrln_lite3_frame again = {0};
  CHECK(qrln_pool_get_lite3(pool, 2, &again, &err) == 0);
  CHECK(again.payload_len == frame.payload_len &&
        memcmp(again.payload, frame.payload, frame.payload_len) == 0);

  /* The copy does not depend on the pool. */
  qrln_pool_free(pool);
  CHECK(again.seq == 2 && again.payload[0] == frame.payload[0]);
  /* Each frame owns its payload, so both are freed separately, and doing so after the pool is gone
     is fine. */
  qrln_lite3_frame_free(&again);
  qrln_lite3_frame_free(&frame);
}

/* Uses the monotonic clock, so setting the system time during a test cannot distort the measured
   wait. A reading of 1 s and 250000000 ns gives 1250.0. */
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static void test_stream_limits(void) {
  qrln_pool *pool = new_pool("stream", 0);
  qrln_buf out = {0};
  for (int i = 0; i < 20; i++) {
    CHECK(append(pool, "{\"n\":1}", &out) == 0);
    qrln_buf_free(&out);
  }
  /* The numbers in the open calls below come in pairs, a value and a flag that says whether it
     counts: since, max and timeout. So 0, 1 in the max place means a limit of zero, while 0, 0
     means no limit. A next call gives 1 for a message, 0 for the end and -1 for an error. */
  qrln_stream *s = NULL;
  EXPECT_FAILS(qrln_stream_open(NULL, 0, 0, 0, 0, 0, 0, NULL, &err), QRLN_ERR_USAGE, "pool is null");
  EXPECT_FAILS(qrln_stream_open(pool, 0, 0, 0, 0, 0, 0, NULL, &err), QRLN_ERR_USAGE, "out_stream is null");
  EXPECT_FAILS(qrln_stream_next(NULL, &out, &err), QRLN_ERR_USAGE, "stream is null");
  EXPECT_FAILS(qrln_lite3_stream_next(NULL, NULL, &err), QRLN_ERR_USAGE, "stream is null");

  /* max 0: ended before anything. */
  CHECK(qrln_stream_open(pool, 0, 0, 0, 1, 0, 0, &s, &err) == 0);
  CHECK(qrln_stream_next(s, &out, &err) == 0);
  qrln_stream_free(s);

  /* timeout 0: ended, even with messages waiting. */
  CHECK(qrln_lite3_stream_open(pool, 0, 0, 0, 0, 0, 1, &s, &err) == 0);
  /* The stream was opened through the lite3 call and is read here as JSON; one kind of stream
     serves both readers. */
  CHECK(qrln_stream_next(s, &out, &err) == 0);
  qrln_lite3_stream_free(s);

  /* since 10 delivers 10 first; the pool handle may go at once; both readers alternate. */
  CHECK(qrln_stream_open(pool, 10, 1, 4, 1, 0, 0, &s, &err) == 0);
  /* The stream must keep working without this handle: the reads below still deliver messages from
     the pool. */
  qrln_pool_free(pool);
  CHECK(qrln_stream_next(s, &out, &err) == 1);
  CHECK(seq_of(&out) == 10);
  qrln_buf_free(&out);
  qrln_lite3_frame frame = {0};
  CHECK(qrln_lite3_stream_next(s, &frame, &err) == 1);
  CHECK(frame.seq == 11);
  qrln_lite3_frame_free(&frame);
  /* A NULL output consumes and counts the message all the same. */
  EXPECT_FAILS(qrln_stream_next(s, NULL, &err), QRLN_ERR_USAGE, "out_message is null");
  EXPECT_FAILS(qrln_lite3_stream_next(s, NULL, &err), QRLN_ERR_USAGE, "out_frame is null");
  /* Messages 10 and 11 were delivered and the two failed calls used up 12 and 13, which makes
     four. The stream ends although 14 to 20 are still in the pool. */
  CHECK(qrln_stream_next(s, &out, &err) == 0); /* 4 delivered: ended */
  qrln_stream_free(s);
  /* Both free functions accept NULL, so a caller needs no test before cleaning up. */
  qrln_stream_free(NULL);
  qrln_lite3_stream_free(NULL);
}

static void test_stream_deadline(void) {
  qrln_pool *pool = new_pool("deadline", 0);
  qrln_stream *s = NULL;
  qrln_buf out = {0};
  /* The pool is empty and the timeout is 200 ms, so the first read has to wait the whole time and
     then report the end. */
  CHECK(qrln_stream_open(pool, 0, 0, 0, 0, 200, 1, &s, &err) == 0);
  double start = now_ms();
  CHECK(qrln_stream_next(s, &out, &err) == 0);
  double took = now_ms() - start;
  /* The limits are loose on purpose: 50 ms of slack below for timer precision, and up to 5 s above
     for a busy machine. */
  CHECK(took >= 150 && took < 5000);
  CHECK(qrln_stream_next(s, &out, &err) == 0); /* ended for good */
  qrln_stream_free(s);
  qrln_pool_free(pool);
}

/* Each test frees its own pools, so the client can go after the last test, and the directory is
   removed once nothing has it open. */
int main(void) {
  const char *dir = tempdir_make();
  if (qrln_client_new(dir, &client, &err) != 0) return 2;
  test_append_argument_order();
  test_input_json_rules();
  test_number_forms_and_member_order();
  test_message_text_and_tags();
  test_not_found_carries_seq();
  test_lite3_roundtrip();
  test_stream_limits();
  test_stream_deadline();
  qrln_client_free(client);
  tempdir_remove();
  return check_finish("messages_test");
}
