/* Pool handles from C: argument order, references, default size, the late out_pool test. */
#include <stdlib.h>
#include <sys/stat.h>

#include "check.h"
#include "quorlane.h"
#include "tempdir.h"

/* Calls the pool functions of the C interface from plain C, through one client opened on a
   temporary directory. main runs the tests in a fixed order because they share files: "orders" is
   created at the default size first, must still have that size after a refused second create, and
   is opened again by the last test. Failures are judged by the return value, the error code and
   often the message or path, while file sizes are read from disk and not through the interface. */
static qrln_client *client;
static const char *dir;


/* A failed stat gives -1, which no size expected here equals, so a missing file fails the
   comparison. */
static long file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

static void test_argument_order(void) {
  qrln_error *err = NULL;
  qrln_pool *pool = NULL;
  /* client and pool_ref are both null here, so the message shows which of the two is tested first. */
  EXPECT_FAILS(qrln_pool_create(NULL, NULL, 0, &pool, &err), QRLN_ERR_USAGE, "client is null");
  err = NULL;
  EXPECT_FAILS(qrln_pool_open(client, NULL, &pool, &err), QRLN_ERR_USAGE, "pool_ref is null");
  err = NULL;
  EXPECT_FAILS(qrln_pool_open(client, "bad\xff", &pool, &err), QRLN_ERR_USAGE, "pool_ref is not valid UTF-8");
  err = NULL;
  /* "://" anywhere is remote, before the pool directory is consulted. */
  EXPECT_FAILS(qrln_pool_create(client, "x/qrln://host", 0, &pool, &err), QRLN_ERR_USAGE,
               "remote pool refs are not supported in v0");
  CHECK(pool == NULL);
}

static void test_create_default_size_and_names(void) {
  qrln_error *err = NULL;
  qrln_pool *pool = NULL;
  char path[512];
  /* Size 0 asks for the default, which the check below pins at 1048576 bytes, that is 1024 * 1024. */
  CHECK(qrln_pool_create(client, "orders", 0, &pool, &err) == 0);
  CHECK(pool != NULL);
  snprintf(path, sizeof path, "%s/orders.quorlane", dir);
  CHECK(file_size(path) == 1048576);
  qrln_pool_free(pool);

  /* The same name with the suffix is the same file. */
  pool = NULL;
  CHECK(qrln_pool_open(client, "orders.quorlane", &pool, &err) == 0);
  qrln_pool_free(pool);

  /* The empty name is a name: the file ".quorlane" in the pool directory. */
  pool = NULL;
  CHECK(qrln_pool_create(client, "", 65536, &pool, &err) == 0);
  snprintf(path, sizeof path, "%s/.quorlane", dir);
  CHECK(file_size(path) == 65536);
  qrln_pool_free(pool);

  /* A reference with "/" is a path, used as it is. */
  pool = NULL;
  snprintf(path, sizeof path, "%s/direct.pool", dir);
  CHECK(qrln_pool_create(client, path, 8192, &pool, &err) == 0);
  CHECK(file_size(path) == 8192);
  qrln_pool_free(pool);
}

static void test_existing_file_is_never_replaced(void) {
  qrln_error *err = NULL;
  qrln_pool *pool = NULL;
  char path[512];
  snprintf(path, sizeof path, "%s/orders.quorlane", dir);
  /* The request differs in size from the existing file (8192 against 1048576), so the last check
     would notice a file that was truncated or replaced before the error came back. */
  CHECK(qrln_pool_create(client, "orders", 8192, &pool, &err) == -1);
  CHECK(err != NULL && err->code == QRLN_ERR_IO);
  if (err != NULL) CHECK_STR(err->path, path);
  qrln_error_free(err);
  CHECK(file_size(path) == 1048576);
}

static void test_out_pool_is_tested_after_the_work(void) {
  qrln_error *err = NULL;
  /* The call fails, yet the file "late" must exist afterwards: the open below finds it without
     another create. */
  EXPECT_FAILS(qrln_pool_create(client, "late", 0, NULL, &err), QRLN_ERR_USAGE, "out_pool is null");
  qrln_pool *pool = NULL;
  err = NULL;
  CHECK(qrln_pool_open(client, "late", &pool, &err) == 0);
  qrln_pool_free(pool);
  err = NULL;
  EXPECT_FAILS(qrln_pool_open(client, "late", NULL, &err), QRLN_ERR_USAGE, "out_pool is null");
}

static void test_open_failures(void) {
  qrln_error *err = NULL;
  qrln_pool *pool = NULL;
  char path[512];
  snprintf(path, sizeof path, "%s/missing.quorlane", dir);
  CHECK(qrln_pool_open(client, "missing", &pool, &err) == -1);
  CHECK(err != NULL && err->code == QRLN_ERR_NOT_FOUND);
  if (err != NULL) {
    CHECK_STR(err->message, "not found");
    CHECK_STR(err->path, path);
  }
  qrln_error_free(err);
  CHECK(pool == NULL);

  /* Too small for header and index: Usage, and no handle. */
  err = NULL;
  CHECK(qrln_pool_create(client, "tiny", 4096, &pool, &err) == -1);
  CHECK(err != NULL && err->code == QRLN_ERR_USAGE);
  if (err != NULL) CHECK_STR(err->message, "file_size must exceed header and index size");
  qrln_error_free(err);
}

static void test_free_in_any_order(void) {
  qrln_error *err = NULL;
  qrln_client *other = NULL;
  qrln_pool *pool = NULL;
  CHECK(qrln_client_new(dir, &other, &err) == 0);
  CHECK(qrln_pool_open(other, "orders", &pool, &err) == 0);
  /* The client goes first on purpose. The pool handle must still take an append after the client
     it was opened from has been freed. */
  qrln_client_free(other);
  qrln_buf msg = {0};
  const char *json = "{}";
  CHECK(qrln_pool_append_json(pool, (const uint8_t *)json, 2, NULL, 0, 0, &msg, &err) == 0);
  qrln_buf_free(&msg);
  qrln_pool_free(pool);
  /* Freeing a null handle has to be harmless. */
  qrln_pool_free(NULL);
}

int main(void) {
  dir = tempdir_make();
  qrln_error *err = NULL;
  if (qrln_client_new(dir, &client, &err) != 0) return 2;
  test_argument_order();
  test_create_default_size_and_names();
  test_existing_file_is_never_replaced();
  test_out_pool_is_tested_after_the_work();
  test_open_failures();
  test_free_in_any_order();
  qrln_client_free(client);
  tempdir_remove();
  return check_finish("pool_handle_test");
}
