/* Built against an installed quorlane with pkg-config: creates a pool, appends, reads back. */
#include <stdio.h>
#include <string.h>

#include <quorlane.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  /* Set before the first goto, so that the cleanup at fail reads defined values whichever call
     failed. */
  qrln_client *client = NULL;
  qrln_pool *pool = NULL;
  qrln_error *err = NULL;
  if (qrln_client_new(argv[1], &client, &err) != 0) goto fail;
  if (qrln_pool_create(client, "c-consumer", 0, &pool, &err) != 0) goto fail;
  const char *json = "{\"from\":\"c\"}";
  const char *tags[] = {"installed"};
  qrln_buf appended = {NULL, 0};
  if (qrln_pool_append_json(pool, (const uint8_t *)json, strlen(json), tags, 1,
                            QRLN_DURABILITY_FAST, &appended, &err) != 0)
    goto fail;
  qrln_buf_free(&appended);
  qrln_buf got = {NULL, 0};
  /* The first message of a new pool has number 1. */
  if (qrln_pool_get_json(pool, 1, &got, &err) != 0) goto fail;
  /* Written by length, so nothing depends on a terminating zero. */
  fwrite(got.data, 1, got.len, stdout);
  fputc('\n', stdout);
  qrln_buf_free(&got);
  /* The pool goes before the client it was created from, here and at fail. */
  qrln_pool_free(pool);
  qrln_client_free(client);
  return 0;
fail:
  /* Either the error or its message may be missing. */
  fprintf(stderr, "consumer: %s\n", err && err->message ? err->message : "failed");
  qrln_error_free(err);
  qrln_pool_free(pool);
  qrln_client_free(client);
  return 1;
}
