/*
 * Checks that a default-built client derives its pool directory from HOME, and that a directory
 * given explicitly is kept as it is, even when empty.
 */
#include "msg/local_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qrl {
namespace {

// Restores HOME when a test changes it.
class HomeGuard {
 public:
  HomeGuard() {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  // Tells an unset HOME from an empty one: with nothing saved, the variable is removed rather than
  // set to "".
  ~HomeGuard() {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LocalClient, DefaultPoolDirComesFromHome) {
  HomeGuard guard;
  const struct {
    const char* home;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"/home/ann", "/home/ann/.quorlane/pools"},
      {"/home/ann/", "/home/ann/.quorlane/pools"},
      {"", ".quorlane/pools"},
      {nullptr, ".quorlane/pools"},
  };
  for (const auto& c : cases) {
    if (c.home) setenv("HOME", c.home, 1);
    else unsetenv("HOME");
    // Each case builds a new client after HOME has been changed.
    EXPECT_EQ(LocalClient().pool_dir(), c.want) << (c.home ? c.home : "(unset)");
  }
}

TEST(LocalClient, WithPoolDirReplacesTheDirectoryUnchanged) {
  EXPECT_EQ(LocalClient().with_pool_dir("rel/dir").pool_dir(), "rel/dir");
  EXPECT_EQ(LocalClient().with_pool_dir("").pool_dir(), "");
}

}  // namespace
}  // namespace qrl
