/* The main job, through the C interface: a pool by name in a pool directory (the one given as
 * the first argument, else the default one), a few JSON messages with tags, one read back by
 * sequence number, then the pool as a stream. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "quorlane.h"

/* Prints the failure, frees err and returns 1, so main can end with "return report(...)". A null
   err is printed as "?" with code 0. */
static int report(const char *step, qrln_error *err) {
  fprintf(stderr, "demo: %s failed: %s (code %d)%s%s\n", step, err ? err->message : "?",
          err ? err->code : 0, err && err->path ? " path " : "", err && err->path ? err->path : "");
  qrln_error_free(err);
  return 1;
}

/* mkdir -p for the default pool directory, which the library never creates itself. */
static int make_dirs(const char *path) {
  char buf[4096];
  size_t n = strlen(path);
  if (n == 0 || n >= sizeof buf) return -1;
  memcpy(buf, path, n + 1);
  /* Cuts the path at each slash in turn and creates that prefix: "/a/b" makes "/a", then "/a/b".
     Starting at 1 keeps a leading slash from giving an empty name, and running to n lets the
     terminator close the last part. EEXIST is accepted so that existing parents don't stop the
     walk. */
  for (size_t i = 1; i <= n; i++) {
    if (buf[i] == '/' || buf[i] == '\0') {
      char saved = buf[i];
      buf[i] = '\0';
      if (mkdir(buf, 0777) != 0 && errno != EEXIST) return -1;
      buf[i] = saved;
    }
  }
  return 0;
}

int main(int argc, char **argv) {
  const char *home = getenv("HOME");
  char dir[4096];
  if (argc > 1) {
    snprintf(dir, sizeof dir, "%s", argv[1]);
  } else {
    /* A slash is added only when HOME is non-empty and lacks one at its end; testing *home first
       keeps the index from going below zero. With HOME unset the path is relative to the working
       directory. */
    snprintf(dir, sizeof dir, "%s%s.quorlane/pools", home ? home : "",
             home && *home && home[strlen(home) - 1] != '/' ? "/" : "");
  }
  if (make_dirs(dir) != 0) {
    fprintf(stderr, "demo: cannot create %s: %s\n", dir, strerror(errno));
    return 1;
  }
  printf("pool directory: %s\n", dir);

  /* One err serves all the library calls, because each failure leaves main through report, which
     frees it. */
  qrln_error *err = NULL;
  qrln_client *client = NULL;
  if (qrln_client_new(dir, &client, &err) != 0) return report("qrln_client_new", err);

  /* Room for the longest dir (4095 bytes), the 14 of "/demo.quorlane" and the terminator. */
  char path[4200];
  snprintf(path, sizeof path, "%s/demo.quorlane", dir);
  struct stat st;
  qrln_pool *pool = NULL;
  if (stat(path, &st) == 0) {
    printf("pool \"demo\" exists already (%s): keeping it\n", path);
  } else {
    if (qrln_pool_create(client, "demo", 0, &pool, &err) != 0) return report("qrln_pool_create", err);
    printf("created pool \"demo\": %s (1 MiB)\n", path);
    /* Released before the open below stores a new handle in the same variable. */
    qrln_pool_free(pool);
  }
  if (qrln_pool_open(client, "demo", &pool, &err) != 0) return report("qrln_pool_open", err);
  printf("opened pool \"demo\" again\n\n");

  const char *messages[] = {
      "{\"order\":1001,\"item\":\"tea\",\"qty\":2}",
      "{\"order\":1002,\"item\":\"coffee\",\"qty\":1,\"price\":3.5}",
      "{\"order\":1003,\"item\":\"cake\",\"note\":\"no nuts\"}",
  };
  const char *tags[] = {"orders", "shop-1"};
  uint64_t first = 0, last = 0;
  for (size_t i = 0; i < sizeof messages / sizeof messages[0]; i++) {
    qrln_buf out = {0};
    if (qrln_pool_append_json(pool, (const uint8_t *)messages[i], strlen(messages[i]), tags, 2,
                              QRLN_DURABILITY_FAST, &out, &err) != 0) {
      return report("qrln_pool_append_json", err);
    }
    printf("appended: %.*s\n", (int)out.len, (const char *)out.data);
    /* The stored message's number is in its text; parse it for the read below. */
    const char *seq = strstr((const char *)out.data, "\"seq\":");
    /* Skips the six characters of the key, so "seq":17 gives 17; strtoull stops at the first
       character that is not a digit. */
    uint64_t n = seq ? strtoull(seq + 6, NULL, 10) : 0;
    /* Zero means no number has been taken yet. A pool kept from an earlier run need not start at
       1, so the numbers come from the replies. */
    if (first == 0) first = n;
    last = n;
    qrln_buf_free(&out);
  }

  qrln_buf got = {0};
  /* Picks the second message appended: with first 5 and last 7 it reads 6. */
  uint64_t wanted = first + 1 <= last ? first + 1 : first;
  if (qrln_pool_get_json(pool, wanted, &got, &err) != 0) return report("qrln_pool_get_json", err);
  printf("\nget %llu: %.*s\n\n", (unsigned long long)wanted, (int)got.len, (const char *)got.data);
  qrln_buf_free(&got);

  qrln_stream *stream = NULL;
  if (qrln_stream_open(pool, first, 1, 3, 1, 2000, 1, &stream, &err) != 0) {
    return report("qrln_stream_open", err);
  }
  printf("stream from %llu, at most 3 messages:\n", (unsigned long long)first);
  int32_t rc;
  qrln_buf msg = {0};
  /* 1 means a message was delivered, and its buffer is freed before the next call fills msg again.
     A negative result is an error; 0 ends the stream normally. */
  while ((rc = qrln_stream_next(stream, &msg, &err)) == 1) {
    printf("  %.*s\n", (int)msg.len, (const char *)msg.data);
    qrln_buf_free(&msg);
  }
  if (rc < 0) return report("qrln_stream_next", err);
  printf("stream ended\n");

  /* Released in reverse order of creation: stream, pool, client. */
  qrln_stream_free(stream);
  qrln_pool_free(pool);
  qrln_client_free(client);
  return 0;
}
