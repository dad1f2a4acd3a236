// The one-shot SHA256() of OpenSSL 3 fetches a provider implementation and allocates on every
// call; the plain context functions hash on the stack, so an append allocates nothing here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/notify.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/sha.h>
#include <semaphore.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

namespace qrl {

SemaphoreName semaphore_name_for_bytes(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  SemaphoreName name{};
  std::memcpy(name.data(), "/qrln-", 6);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    name[6 + 2 * i] = kHex[digest[i] >> 4];
    name[7 + 2 * i] = kHex[digest[i] & 0xF];
  }
  name[70] = '\0';
  return name;
}

SemaphoreName semaphore_name_for_path(const std::string& path) {
  // Every process naming the file by whatever path must arrive at the same semaphore.
  char canonical[PATH_MAX];
  if (::realpath(path.c_str(), canonical) != nullptr) {
    return semaphore_name_for_bytes(std::string_view(canonical, std::strlen(canonical)));
  }
  return semaphore_name_for_bytes(path);
}

namespace {

NotifyResult from_errno(int code) {
  if (code == ENOSYS || code == ENOTSUP) return NotifyResult{NotifyResult::Kind::Unsupported, code};
  return NotifyResult{NotifyResult::Kind::OsError, code};
}

}  // namespace

NotifyResult post_for_path(const std::string& path) {
  const SemaphoreName name = semaphore_name_for_path(path);
  sem_t* sem = ::sem_open(name.data(), O_CREAT, 0600, 0);
  if (sem == SEM_FAILED) return from_errno(errno);
  NotifyResult result;
  if (::sem_post(sem) != 0) result = from_errno(errno);
  ::sem_close(sem);
  return result;
}

}  // namespace qrl
