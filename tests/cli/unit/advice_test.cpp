// Library messages that name internals or leave out a limit, as the command says them.
#include "advice.h"

#include <gtest/gtest.h>

#include "quorlane.h"

namespace qrl::cli {
namespace {

TEST(AdviceTest, LibraryInternalsAreSaidInTheUsersWords) {
  struct Case {
    int32_t code;
    const char* message;
    const char* command;
    const char* said;
  } cases[] = {
      {QRLN_ERR_USAGE, "lite3 buffer exceeded max size", "append",
       "the message is too large: it is stored when its JSON text (data and tags) and its stored "
       "document are each at most 134217728 bytes (128 MiB), never when the document needs more "
       "than 268435456 bytes"},
      {QRLN_ERR_USAGE,
       "line 3: lite3 buffer exceeded max size: its stored document would be 300000000 bytes, the "
       "largest is 268435456",
       "append",
       "line 3: the message is too large: its stored document would be 300000000 bytes, the "
       "largest is 268435456"},
      {QRLN_ERR_USAGE, "pool_ref is not valid UTF-8", "info", "the pool name is not valid UTF-8"},
      {QRLN_ERR_IO, "no space for a pool of 4096 bytes", "create",
       "no space for a pool of 4096 bytes; free some space on that file system, or choose a "
       "smaller --size"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_advice(c.code, c.message, std::nullopt, {c.command, "p"}), c.said);
  }
  // Opening a pool with holes reserves its blocks: --size is no remedy there.
  const std::string sparse =
      with_advice(QRLN_ERR_IO, "no space for a pool of 4096 bytes", std::nullopt, {"append", "p"});
  EXPECT_EQ(sparse.find("--size"), std::string::npos) << sparse;
  EXPECT_NE(sparse.find("holes"), std::string::npos) << sparse;
}

}  // namespace
}  // namespace qrl::cli
