/* A few assertion helpers for the plain C tests: report the line and count failures. */
#ifndef QUORLANE_TEST_CHECK_H
#define QUORLANE_TEST_CHECK_H

#include <stdio.h>
#include <string.h>

static int check_failures = 0;
static int check_passes = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (cond) {                                                              \
      check_passes++;                                                        \
    } else {                                                                 \
      check_failures++;                                                      \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                        \
  } while (0)

/* `call` must fail with that code and message; uses and releases a local `err`. */
#define EXPECT_FAILS(call, want_code, want_message) \
  do {                                             \
    err = NULL;                                    \
    int32_t rc_ = (call);                          \
    CHECK(rc_ == -1);                              \
    CHECK(err != NULL && err->code == (want_code)); \
    if (err != NULL) CHECK_STR(err->message, want_message); \
    qrln_error_free(err);                          \
    err = NULL;                                    \
  } while (0)

#define CHECK_STR(got, want) CHECK((got) != NULL && strcmp((got), (want)) == 0)

/* Prints the closing line that CTest output readers understand, returns the exit status. */
static int check_finish(const char *name) {
  printf("%s: %d passed, %d failed\n", name, check_passes, check_failures);
  return check_failures == 0 ? 0 : 1;
}

#endif
