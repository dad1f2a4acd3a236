// Creation options of the C interface: the mode and group a new pool file gets, the refusals,
// and open-or-create's refusal of a file that another user owns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "quorlane.h"
#include "support/temp_dir.h"

namespace {

using qrl::test_support::TempDir;

constexpr gid_t kUsersGroup = 100;  // a system group other than the test's own

// Owns what one test gets from the C interface. The destructor also runs when a failed ASSERT
// leaves the test early, and it releases the pool before the client it came from.
struct Handles {
  qrln_client* client = nullptr;
  qrln_pool* pool = nullptr;
  qrln_error* err = nullptr;
  explicit Handles(const TempDir& dir) { EXPECT_EQ(qrln_client_new(dir.path().c_str(), &client, nullptr), 0); }
  ~Handles() {
    qrln_pool_free(pool);
    qrln_error_free(err);
    qrln_client_free(client);
  }
};

struct stat stat_of(const std::string& path) {
  // Zeroed so that a failed stat, which does not stop the test, still returns defined values.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CreateOptions, DefaultsAreThoseOfPlainCreate) {
  qrln_pool_create_options options;
  // Filled with ones first, so the zeros and the null checked below must have been written by the
  // init function.
  std::memset(&options, 0xff, sizeof options);
  qrln_pool_create_options_init(&options);
  EXPECT_EQ(options.size_bytes, 0u);
  EXPECT_EQ(options.has_mode, 0);
  EXPECT_EQ(options.group, nullptr);
  qrln_pool_create_options_init(nullptr);  // ignored

  TempDir dir;
  const mode_t old = ::umask(0027);
  {
    // The inner scope releases the pool and client before the file is examined.
    Handles h(dir);
    ASSERT_EQ(qrln_pool_create_with_options(h.client, "p", &options, &h.pool, &h.err), 0);
  }
  ::umask(old);
  const struct stat st = stat_of(dir / "p.quorlane");
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask
  // A size_bytes of 0 selects the default size, here 1 MiB.
  EXPECT_EQ(st.st_size, 1048576);
}

TEST(CreateOptions, ModeIsSetAsGivenAndGroupByNameOrId) {
  TempDir dir;
  struct Case {
    const char* name;
    uint32_t mode;
    const char* group;  // nullptr: the creator's
    gid_t want_gid;
  };
  const gid_t own = ::getegid();
  // Only root can count on giving a file to a group it is not in. For other users the two group
  // cases run with a null group and check the mode alone.
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"private", 0600, nullptr, own},
      {"wide", 0666, nullptr, own},  // the umask below does not narrow it
      {"by-id", 0640, root ? "100" : nullptr, root ? kUsersGroup : own},
      {"by-name", 0660, root ? "users" : nullptr, root ? kUsersGroup : own},
  };
  // This umask would cut 0666 to 0600, so the "wide" case passes only if the mode is applied
  // regardless of it.
  const mode_t old = ::umask(0077);
  for (const Case& c : cases) {
    Handles h(dir);
    qrln_pool_create_options options;
    qrln_pool_create_options_init(&options);
    options.size_bytes = 65536;
    options.mode = c.mode;
    options.has_mode = 1;
    options.group = c.group;
    ASSERT_EQ(qrln_pool_create_with_options(h.client, c.name, &options, &h.pool, &h.err), 0) << c.name;
    const struct stat st = stat_of(dir / (std::string(c.name) + ".quorlane"));
    // The mask is wider than 0777 so that a stray set-ID or sticky bit would fail the comparison
    // too.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(st.st_gid, c.want_gid) << c.name;
    EXPECT_EQ(st.st_size, 65536) << c.name;
  }
  ::umask(old);
}

TEST(CreateOptions, RefusalsLeaveNoFile) {
  TempDir dir;
  struct Case {
    uint32_t mode;
    int32_t has_mode;
    const char* group;
    int32_t code;
    const char* message;
  };
  // 01777 holds the sticky bit and 04755 the set-user-ID bit, both outside 0777. An empty group
  // name is refused as unknown; only null stands for no group.
  const Case cases[] = {
      {01777, 1, nullptr, QRLN_ERR_USAGE, "mode must be permission bits (at most 0777)"},
      {04755, 1, nullptr, QRLN_ERR_USAGE, "mode must be permission bits (at most 0777)"},
      {0, 0, "no-such-group-here", QRLN_ERR_USAGE, "unknown group"},
      {0, 0, "", QRLN_ERR_USAGE, "unknown group"},
  };
  for (const Case& c : cases) {
    Handles h(dir);
    qrln_pool_create_options options;
    qrln_pool_create_options_init(&options);
    options.mode = c.mode;
    options.has_mode = c.has_mode;
    options.group = c.group;
    ASSERT_EQ(qrln_pool_create_with_options(h.client, "x", &options, &h.pool, &h.err), -1);
    ASSERT_NE(h.err, nullptr);
    EXPECT_EQ(h.err->code, c.code);
    EXPECT_STREQ(h.err->message, c.message);
    EXPECT_EQ(h.pool, nullptr);
    // Every case uses the name "x" in the same directory, so a file left behind by a refused
    // creation would be found here.
    EXPECT_NE(::access((dir / "x.quorlane").c_str(), F_OK), 0) << c.message;
  }
  Handles h(dir);
  // Null options are an error and do not select the defaults, whereas the init function ignores a
  // null pointer.
  EXPECT_EQ(qrln_pool_create_with_options(h.client, "x", nullptr, &h.pool, &h.err), -1);
  ASSERT_NE(h.err, nullptr);
  EXPECT_STREQ(h.err->message, "options is null");
}

TEST(CreateOptions, OpenOrCreateRefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  {
    // The pool is created and released here, so the later open starts from a file on disk with no
    // handle held by this test.
    Handles h(dir);
    ASSERT_EQ(qrln_pool_create(h.client, "squat", 65536, &h.pool, nullptr), 0);
  }
  const std::string path = dir / "squat.quorlane";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);  // nobody's now

  Handles h(dir);
  // Root passes the file system's permission checks whatever the owner, so this refusal has to
  // come from a comparison of owners. The error names the full path of the file, and no pool
  // handle is returned.
  ASSERT_EQ(qrln_pool_open_or_create(h.client, "squat", 0, &h.pool, &h.err), -1);
  ASSERT_NE(h.err, nullptr);
  EXPECT_EQ(h.err->code, QRLN_ERR_PERMISSION);
  EXPECT_STREQ(h.err->message, "pool file belongs to another user");
  EXPECT_STREQ(h.err->path, path.c_str());
  EXPECT_EQ(h.pool, nullptr);
  // Plain open is unchanged.
  EXPECT_EQ(qrln_pool_open(h.client, "squat", &h.pool, nullptr), 0);
}

}  // namespace
