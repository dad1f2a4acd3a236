/* Every append posts a named semaphore derived from the pool file's canonical path, and the
 * library never removes one (other programs may be waiting on it). Tests remove those of the
 * pools in their scratch directory before deleting it, so test runs leave nothing behind. */
#ifndef QUORLANE_TEST_POOL_SEMAPHORES_H
#define QUORLANE_TEST_POOL_SEMAPHORES_H

#include <dirent.h>
#include <openssl/sha.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static inline void unlink_pool_semaphores(const char *dir) {
  DIR *d = opendir(dir);
  if (d == NULL) return;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    size_t n = strlen(dir) + strlen(e->d_name) + 2;
    char *path = (char *)malloc(n);
    if (path == NULL) break;
    snprintf(path, n, "%s/%s", dir, e->d_name);
    DIR *sub = opendir(path);
    if (sub != NULL) {
      closedir(sub);
      unlink_pool_semaphores(path);
      free(path);
      continue;
    }
    char *real = realpath(path, NULL);
    free(path);
    if (real == NULL) continue;
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char *)real, strlen(real), md);
    free(real);
    char name[6 + 2 * SHA256_DIGEST_LENGTH + 1] = "/qrln-";
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) snprintf(name + 6 + 2 * i, 3, "%02x", md[i]);
    sem_unlink(name);
  }
  closedir(d);
}

#endif
