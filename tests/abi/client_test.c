/* The C interface's shared conventions, seen from C: client handles, error records and the
 * release functions. */
#include <stdlib.h>

#include "check.h"
#include "quorlane.h"

static void test_client_argument_order(void) {
  qrln_error *err = NULL;
  /* The output test comes before the directory is looked at. */
  CHECK(qrln_client_new("\xff", NULL, &err) == -1);
  CHECK(err != NULL);
  CHECK(err->code == QRLN_ERR_USAGE);
  CHECK_STR(err->message, "out_client is null");
  CHECK(err->path == NULL);
  CHECK(!err->has_seq && !err->has_offset && err->seq == 0 && err->offset == 0);
  qrln_error_free(err);

  err = NULL;
  qrln_client *client = NULL;
  CHECK(qrln_client_new("bad\xc3(", &client, &err) == -1);
  CHECK(client == NULL);
  CHECK(err != NULL && err->code == QRLN_ERR_USAGE);
  CHECK_STR(err->message, "pool_dir is not valid UTF-8");
  qrln_error_free(err);

  /* Without an error pointer a failure allocates nothing and still returns -1. */
  CHECK(qrln_client_new(NULL, NULL, NULL) == -1);
}

static void test_client_success_leaves_error_pointer(void) {
  qrln_error *sentinel = (qrln_error *)0x1;
  qrln_error *err = sentinel;
  qrln_client *client = NULL;
  CHECK(qrln_client_new(NULL, &client, &err) == 0);
  CHECK(client != NULL);
  CHECK(err == sentinel);
  qrln_client_free(client);

  client = NULL;
  CHECK(qrln_client_new("", &client, &err) == 0);
  CHECK(client != NULL);
  qrln_client_free(client);
  qrln_client_free(NULL);
}

static void test_release_functions(void) {
  qrln_error_free(NULL);
  qrln_buf_free(NULL);
  qrln_lite3_frame_free(NULL);

  qrln_buf buf;
  buf.data = (uint8_t *)malloc(4);
  buf.len = 4;
  qrln_buf_free(&buf);
  CHECK(buf.data == NULL && buf.len == 0);
  qrln_buf_free(&buf); /* twice is harmless */

  qrln_lite3_frame frame;
  frame.seq = 9;
  frame.timestamp_ns = 10;
  frame.flags = 3;
  frame.payload = (uint8_t *)malloc(8);
  frame.payload_len = 8;
  qrln_lite3_frame_free(&frame);
  CHECK(frame.seq == 0 && frame.timestamp_ns == 0 && frame.flags == 0);
  CHECK(frame.payload == NULL && frame.payload_len == 0);
  qrln_lite3_frame_free(&frame);
}

int main(void) {
  test_client_argument_order();
  test_client_success_leaves_error_pointer();
  test_release_functions();
  return check_finish("client_test");
}
