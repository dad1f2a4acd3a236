/* The data filter from C: compile once, test stored documents, frames and message texts. */
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "quorlane.h"
#include "tempdir.h"

/* Every library call below reports failure through this one pointer. Where a failure is checked by
   hand, the record is freed and the pointer reset before the next call, so no stale record is read
   or freed twice. */
static qrln_error *err;

/* Stores three messages, runs one compiled filter over each in its three stored forms, then checks
   refusals and the empty filter on the same pool. */
int main(void) {
  qrln_client *client = NULL;
  qrln_pool *pool = NULL;
  CHECK(qrln_client_new(tempdir_make(), &client, &err) == 0);
  CHECK(qrln_pool_create(client, "f", 0, &pool, &err) == 0);
  const char *rows[] = {"{\"level\":\"info\",\"n\":1}", "{\"level\":\"error\",\"n\":2}",
                        "{\"level\":\"error\",\"n\":3}"};
  for (int i = 0; i < 3; i++) {
    CHECK(qrln_pool_append_json(pool, (const uint8_t *)rows[i], strlen(rows[i]), NULL, 0, 0, NULL,
                                &err) == -1); /* out_message NULL: stored all the same */
    qrln_error_free(err);
    err = NULL;
  }

  const char *exprs[] = {".level == \"error\"", ".n >= 3"};
  qrln_filter *filter = NULL;
  CHECK(qrln_filter_compile(exprs, 2, &filter, &err) == 0);
  /* Both expressions must hold: message 1 fails both, message 2 has the level but 2 >= 3 is false,
     message 3 passes. */
  int32_t want[] = {0, 0, 1};
  for (uint64_t seq = 1; seq <= 3; seq++) {
    qrln_lite3_frame frame = {0};
    qrln_buf msg = {0};
    CHECK(qrln_pool_get_lite3(pool, seq, &frame, &err) == 0);
    CHECK(qrln_pool_get_json(pool, seq, &msg, &err) == 0);
    CHECK(qrln_filter_test_frame(filter, &frame, &err) == want[seq - 1]);
    /* The payload belongs to the frame, so it is tested before the frame is freed. */
    CHECK(qrln_filter_test_lite3(filter, frame.payload, frame.payload_len, &err) == want[seq - 1]);
    CHECK(qrln_filter_test_json(filter, msg.data, msg.len, &err) == want[seq - 1]);
    qrln_lite3_frame_free(&frame);
    qrln_buf_free(&msg);
  }
  uint8_t junk[8] = {1, 2, 3};
  EXPECT_FAILS(qrln_filter_test_lite3(filter, junk, sizeof junk, &err), QRLN_ERR_CORRUPT,
               "damaged message document");
  EXPECT_FAILS(qrln_filter_test_json(filter, (const uint8_t *)"{", 1, &err), QRLN_ERR_USAGE,
               "invalid json");
  /* The bytes are not JSON either, so this also shows that the null filter is reported first. */
  EXPECT_FAILS(qrln_filter_test_json(NULL, junk, 1, &err), QRLN_ERR_USAGE, "filter is null");
  EXPECT_FAILS(qrln_filter_test_frame(filter, NULL, &err), QRLN_ERR_USAGE, "frame is null");
  qrln_filter_free(filter);
  qrln_filter_free(NULL);

  /* The record of a bad expression points at the byte. */
  const char *bad[] = {".level = 1"};
  /* Clears the freed pointer, so the NULL check below proves that a failed compile hands out no
     filter. */
  filter = NULL;
  CHECK(qrln_filter_compile(bad, 1, &filter, &err) == -1);
  CHECK(filter == NULL);
  /* The offset counts from 0 and the message text from 1: '=' follows six characters and a space,
     giving 7 and byte 8. */
  CHECK(err != NULL && err->code == QRLN_ERR_USAGE && err->has_offset && err->offset == 7);
  CHECK(err != NULL && strstr(err->message, "at byte 8 of '.level = 1'") != NULL);
  qrln_error_free(err);
  err = NULL;
  const char *with_null[] = {".a == 1", NULL};
  EXPECT_FAILS(qrln_filter_compile(with_null, 2, &filter, &err), QRLN_ERR_USAGE,
               "exprs contains null");
  EXPECT_FAILS(qrln_filter_compile(exprs, 1, NULL, &err), QRLN_ERR_USAGE, "out_filter is null");
  /* No expressions: everything passes. */
  CHECK(qrln_filter_compile(NULL, 0, &filter, &err) == 0);
  qrln_buf msg = {0};
  /* Message 1 failed the filter above, so a pass here comes from having no expressions. */
  CHECK(qrln_pool_get_json(pool, 1, &msg, &err) == 0);
  CHECK(qrln_filter_test_json(filter, msg.data, msg.len, &err) == 1);
  qrln_buf_free(&msg);
  qrln_filter_free(filter);

  qrln_pool_free(pool);
  qrln_client_free(client);
  tempdir_remove();
  return check_finish("filter_test");
}
