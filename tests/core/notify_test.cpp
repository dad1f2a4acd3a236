#include "core/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/pool.h"
#include "core/pool_test_support.h"

namespace qrl {
namespace {

using testing::TempDir;

std::string name_of(const SemaphoreName& n) { return std::string(n.data()); }

std::string expected_name(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out = "/qrln-";
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

int semaphore_value(const std::string& name) {
  sem_t* sem = ::sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  ::sem_getvalue(sem, &value);
  ::sem_close(sem);
  return value;
}

TEST(NotifyTest, NameIsSha256OfTheBytes) {
  EXPECT_EQ(name_of(semaphore_name_for_bytes("abc")),
            "/qrln-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string n = name_of(semaphore_name_for_bytes(""));
  EXPECT_EQ(n.size(), 70u);
  EXPECT_EQ(n, expected_name(""));
}

TEST(NotifyTest, SameNameThroughLinkRelativeAndAbsolutePaths) {
  TempDir dir;
  std::string real = dir.file("p.quorlane");
  testing::create_pool(real, 65536);
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink(real, dir.file("link.quorlane"));
  char canonical[PATH_MAX];
  ASSERT_NE(::realpath(real.c_str(), canonical), nullptr);
  const std::string want = expected_name(canonical);

  EXPECT_EQ(name_of(semaphore_name_for_path(real)), want);
  EXPECT_EQ(name_of(semaphore_name_for_path(dir.file("link.quorlane"))), want);
  EXPECT_EQ(name_of(semaphore_name_for_path(dir.file("sub/../p.quorlane"))), want);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string relative = name_of(semaphore_name_for_path("p.quorlane"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative, want);
}

TEST(NotifyTest, AppendsPostOncePerAppendAndFallBackToTheStoredPath) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("a"));
  Pool pool = testing::create_pool(dir.file("a/p.quorlane"), 65536);
  const std::string name = name_of(semaphore_name_for_path(pool.path()));
  ::sem_unlink(name.c_str());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::append(pool, 4).ok());
  EXPECT_EQ(semaphore_value(name), 3);
  ::sem_unlink(name.c_str());

  // Once the directory has moved the path no longer canonicalises: its own bytes are hashed.
  std::filesystem::rename(dir.file("a"), dir.file("b"));
  const std::string fallback = expected_name(pool.path());
  EXPECT_EQ(name_of(semaphore_name_for_path(pool.path())), fallback);
  ::sem_unlink(fallback.c_str());
  ASSERT_TRUE(testing::append(pool, 4).ok());
  EXPECT_EQ(semaphore_value(fallback), 1);
  ::sem_unlink(fallback.c_str());
}

TEST(NotifyTest, AFailedPostNeverFailsTheAppend) {
  TempDir dir;
  Pool pool = testing::create_pool(dir.file("p"), 65536);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No free descriptor: sem_open fails. Then exactly one: the lock's duplicate takes it.
    int probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);
    struct rlimit none = {static_cast<rlim_t>(probe), RLIM_INFINITY};
    if (::getrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    none.rlim_cur = static_cast<rlim_t>(probe);
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    NotifyResult r = post_for_path(pool.path());
    if (r.kind != NotifyResult::Kind::OsError || r.os_error != EMFILE) ::_exit(11);
    struct rlimit one = none;
    one.rlim_cur = static_cast<rlim_t>(probe) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &one) != 0) ::_exit(10);
    auto seq = testing::append(pool, 4);
    ::_exit(seq.ok() && *seq == 1 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pool.get(1).ok());
  ::sem_unlink(name_of(semaphore_name_for_path(pool.path())).c_str());
}

}  // namespace
}  // namespace qrl
