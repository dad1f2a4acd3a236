/* The calls a first C program reaches for: the appended number, pool information, opening or
 * creating, error kind names and the version. */
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "check.h"
#include "quorlane.h"
#include "tempdir.h"

static qrln_client *client;
static qrln_error *err;
static const char *dir;

static qrln_pool *new_pool(const char *name, uint64_t size) {
  qrln_pool *pool = NULL;
  if (qrln_pool_create(client, name, size, &pool, &err) != 0) {
    fprintf(stderr, "create %s: %s\n", name, err ? err->message : "?");
    exit(2);
  }
  return pool;
}

/* Files in the pool directory that are not pools: what a creation might leave behind. */
static int scratch_files(void) {
  int n = 0;
  DIR *d = opendir(dir);
  if (d == NULL) return -1;
  for (struct dirent *e; (e = readdir(d)) != NULL;) {
    size_t len = strlen(e->d_name);
    if (len > 4 && strcmp(e->d_name + len - 4, ".new") == 0) n++;
  }
  closedir(d);
  return n;
}

static uint64_t seq_in_text(const qrln_buf *msg) {
  char text[512];
  size_t n = msg->len < sizeof text - 1 ? msg->len : sizeof text - 1;
  memcpy(text, msg->data, n);
  text[n] = '\0';
  const char *p = strstr(text, "\"seq\":");
  return p ? strtoull(p + 6, NULL, 10) : 0;
}

static int32_t append_seq(qrln_pool *pool, const char *json, uint64_t *seq, qrln_buf *out) {
  const char *tags[] = {"t"};
  return qrln_pool_append_json_seq(pool, (const uint8_t *)json, strlen(json), tags, 1, 0, seq, out,
                                   &err);
}

static void test_append_seq_outputs(void) {
  qrln_pool *pool = new_pool("seq", 0);
  uint64_t seq = 0;
  qrln_buf out = {0};

  /* Both outputs: the number is the one in the text, and the text is what a get returns. */
  CHECK(append_seq(pool, "{\"a\":1}", &seq, &out) == 0);
  CHECK(seq == 1 && seq_in_text(&out) == 1);
  qrln_buf got = {0};
  CHECK(qrln_pool_get_json(pool, 1, &got, &err) == 0);
  CHECK(got.len == out.len && memcmp(got.data, out.data, out.len) == 0);
  qrln_buf_free(&got);
  qrln_buf_free(&out);

  /* Either output may be left out; the message is stored all the same. */
  CHECK(append_seq(pool, "{\"a\":2}", &seq, NULL) == 0);
  CHECK(seq == 2);
  CHECK(append_seq(pool, "{\"a\":3}", NULL, &out) == 0);
  CHECK(seq_in_text(&out) == 3);
  qrln_buf_free(&out);
  CHECK(append_seq(pool, "{\"a\":4}", NULL, NULL) == 0);
  CHECK(qrln_pool_get_json(pool, 4, &got, &err) == 0);
  qrln_buf_free(&got);

  /* The argument tests of the plain append, in its order; nothing is stored and seq untouched. */
  seq = 77;
  const char *null_tag[] = {NULL};
  EXPECT_FAILS(qrln_pool_append_json_seq(NULL, NULL, 0, NULL, 0, 9, &seq, NULL, &err), QRLN_ERR_USAGE,
               "pool is null");
  EXPECT_FAILS(qrln_pool_append_json_seq(pool, NULL, 0, NULL, 0, 9, &seq, NULL, &err), QRLN_ERR_USAGE,
               "json_bytes is null");
  EXPECT_FAILS(qrln_pool_append_json_seq(pool, (const uint8_t *)"{\"\xff\":1}", 7, NULL, 0, 0, &seq, NULL, &err),
               QRLN_ERR_USAGE, "invalid json utf-8");
  EXPECT_FAILS(qrln_pool_append_json_seq(pool, (const uint8_t *)"{", 1, NULL, 0, 2, &seq, NULL, &err),
               QRLN_ERR_USAGE, "invalid json");
  EXPECT_FAILS(qrln_pool_append_json_seq(pool, (const uint8_t *)"{}", 2, null_tag, 1, 0, &seq, NULL, &err),
               QRLN_ERR_USAGE, "tags contains null");
  EXPECT_FAILS(qrln_pool_append_json_seq(pool, (const uint8_t *)"{}", 2, NULL, 0, 2, &seq, NULL, &err),
               QRLN_ERR_USAGE, "invalid durability");
  EXPECT_FAILS(qrln_pool_append_json_seq(pool, (const uint8_t *)"[]", 2, NULL, 0, 0, &seq, NULL, &err),
               QRLN_ERR_USAGE, "data must be object");
  CHECK(seq == 77);
  EXPECT_FAILS(qrln_pool_get_json(pool, 5, &got, &err), QRLN_ERR_NOT_FOUND, "message not found");
  qrln_pool_free(pool);
}

static void test_info_record(void) {
  qrln_pool *pool = new_pool("info", 65536);
  struct qrln_pool_info info;
  memset(&info, 0xab, sizeof info);

  /* Empty: the geometry, and zero for everything about messages. */
  CHECK(qrln_pool_info(pool, &info, &err) == 0);
  CHECK(info.file_size == 65536);
  CHECK(info.index_offset == 4096 && info.index_capacity == 256 && info.index_size_bytes == 256 * 16);
  CHECK(info.ring_offset == 4096 + 256 * 16 && info.ring_size == 65536 - info.ring_offset);
  CHECK(info.oldest_seq == 0 && info.newest_seq == 0 && info.message_count == 0);
  CHECK(info.used_bytes == 0 && info.free_bytes == info.ring_size && info.utilization_bp == 0);
  CHECK(info.oldest_timestamp_ns == 0 && info.newest_timestamp_ns == 0);

  /* Enough appends to wrap the ring: the bounds follow the evictions, the times are the
   * stored frames' own. */
  char json[1100];
  memset(json, 'x', sizeof json);
  memcpy(json, "{\"p\":\"", 6);
  memcpy(json + sizeof json - 3, "\"}", 3);
  uint64_t seq = 0;
  for (int i = 0; i < 120; i++) CHECK(append_seq(pool, json, &seq, NULL) == 0);
  CHECK(qrln_pool_info(pool, &info, &err) == 0);
  CHECK(info.newest_seq == 120 && info.oldest_seq > 1);
  CHECK(info.message_count == info.newest_seq - info.oldest_seq + 1);
  CHECK(info.used_bytes > 0 && info.used_bytes + info.free_bytes == info.ring_size);
  CHECK(info.utilization_bp == info.used_bytes * 10000 / info.ring_size);
  qrln_lite3_frame oldest = {0}, newest = {0};
  CHECK(qrln_pool_get_lite3(pool, info.oldest_seq, &oldest, &err) == 0);
  CHECK(qrln_pool_get_lite3(pool, info.newest_seq, &newest, &err) == 0);
  CHECK(info.oldest_timestamp_ns == oldest.timestamp_ns);
  CHECK(info.newest_timestamp_ns == newest.timestamp_ns);
  CHECK(info.oldest_timestamp_ns <= info.newest_timestamp_ns && info.oldest_timestamp_ns > 0);
  qrln_lite3_frame_free(&oldest);
  qrln_lite3_frame_free(&newest);

  EXPECT_FAILS(qrln_pool_info(NULL, NULL, &err), QRLN_ERR_USAGE, "pool is null");
  EXPECT_FAILS(qrln_pool_info(pool, NULL, &err), QRLN_ERR_USAGE, "out_info is null");
  qrln_pool_free(pool);
}

static void test_open_or_create(void) {
  qrln_pool *pool = NULL;
  struct qrln_pool_info info;
  char path[512];

  /* Missing: created with the size asked for (0: 1 MiB), nothing left beside it. */
  CHECK(qrln_pool_open_or_create(client, "ooc", 0, &pool, &err) == 0);
  CHECK(qrln_pool_info(pool, &info, &err) == 0 && info.file_size == 1048576);
  uint64_t seq = 0;
  CHECK(append_seq(pool, "{}", &seq, NULL) == 0);
  qrln_pool_free(pool);
  CHECK(scratch_files() == 0);

  /* Present: opened as it is, whatever size is asked for now. */
  pool = NULL;
  CHECK(qrln_pool_open_or_create(client, "ooc", 65536, &pool, &err) == 0);
  CHECK(qrln_pool_info(pool, &info, &err) == 0 && info.file_size == 1048576 && info.newest_seq == 1);
  qrln_pool_free(pool);

  /* A path reference, and the failures: create's for a bad size, open's for a damaged file. */
  pool = NULL;
  snprintf(path, sizeof path, "%s/by-path.pool", dir);
  CHECK(qrln_pool_open_or_create(client, path, 8192, &pool, &err) == 0);
  qrln_pool_free(pool);
  pool = NULL;
  EXPECT_FAILS(qrln_pool_open_or_create(client, "tiny", 100, &pool, &err), QRLN_ERR_USAGE,
               "file_size must exceed header and index size");
  snprintf(path, sizeof path, "%s/tiny.quorlane", dir);
  struct stat st;
  CHECK(stat(path, &st) != 0); /* a failed creation leaves no file under the name */
  CHECK(scratch_files() == 0);
  snprintf(path, sizeof path, "%s/junk.quorlane", dir);
  FILE *f = fopen(path, "w");
  CHECK(f != NULL);
  if (f != NULL) {
    fputs("not a pool", f);
    fclose(f);
  }
  err = NULL;
  CHECK(qrln_pool_open_or_create(client, "junk", 0, &pool, &err) == -1);
  CHECK(err != NULL && err->code == QRLN_ERR_CORRUPT);
  qrln_error_free(err);
  CHECK(pool == NULL);

  EXPECT_FAILS(qrln_pool_open_or_create(NULL, "x", 0, &pool, &err), QRLN_ERR_USAGE, "client is null");
  EXPECT_FAILS(qrln_pool_open_or_create(client, NULL, 0, &pool, &err), QRLN_ERR_USAGE, "pool_ref is null");
  EXPECT_FAILS(qrln_pool_open_or_create(client, "a://b", 0, &pool, &err), QRLN_ERR_USAGE,
               "remote pool refs are not supported in v0");
  EXPECT_FAILS(qrln_pool_open_or_create(client, "never", 0, NULL, &err), QRLN_ERR_USAGE, "out_pool is null");
  snprintf(path, sizeof path, "%s/never.quorlane", dir);
  CHECK(stat(path, &st) != 0); /* refused before anything was made */
}

static void test_names(void) {
  static const struct {
    int32_t code;
    const char *name;
  } cases[] = {
      {QRLN_ERR_INTERNAL, "Internal"}, {QRLN_ERR_USAGE, "Usage"},
      {QRLN_ERR_NOT_FOUND, "NotFound"}, {QRLN_ERR_ALREADY_EXISTS, "AlreadyExists"},
      {QRLN_ERR_BUSY, "Busy"}, {QRLN_ERR_PERMISSION, "Permission"},
      {QRLN_ERR_CORRUPT, "Corrupt"}, {QRLN_ERR_IO, "Io"},
      {0, "Unknown"}, {9, "Unknown"}, {-1, "Unknown"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    CHECK_STR(qrln_error_kind_name(cases[i].code), cases[i].name);
  }
  CHECK_STR(qrln_version(), QUORLANE_VERSION);
}

int main(void) {
  dir = tempdir_make();
  if (qrln_client_new(dir, &client, &err) != 0) return 2;
  test_append_seq_outputs();
  test_info_record();
  test_open_or_create();
  test_names();
  qrln_client_free(client);
  tempdir_remove();
  return check_finish("first_calls_test");
}
