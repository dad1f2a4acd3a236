/* A fresh temporary directory per test program, removed at exit by the caller's choice. */
#ifndef QUORLANE_TEST_TEMPDIR_H
#define QUORLANE_TEST_TEMPDIR_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/pool_semaphores.h"

/* Filled by tempdir_make and read by tempdir_remove, so a program tracks one directory at a time
   and a second make forgets the first. */
static char tempdir_path[256];

static const char *tempdir_make(void) {
  const char *base = getenv("TMPDIR");
  /* An empty TMPDIR counts as unset, giving /tmp/qrln-test-XXXXXX; mkdtemp then overwrites the X's
     in place. */
  snprintf(tempdir_path, sizeof tempdir_path, "%s/qrln-test-XXXXXX", base && *base ? base : "/tmp");
  if (mkdtemp(tempdir_path) == NULL) {
    perror("mkdtemp");
    exit(2);
  }
  return tempdir_path;
}

static void tempdir_remove(void) {
  unlink_pool_semaphores(tempdir_path);
  char cmd[300];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", tempdir_path);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", tempdir_path);
}

#endif
