/*
 * Checks how a pool reference is sorted into a kind, and how a reference of each kind becomes a
 * local file path or a refusal. Parsing looks only at the text, while resolving also takes the
 * pool directory, which matters for names alone. The path joining that this relies on is tested by
 * itself at the end.
 */
#include "msg/pool_ref.h"

#include <gtest/gtest.h>

namespace qrl {
namespace {

struct ResolveCase {
  const char* pool_dir;
  PoolRef::Kind kind;
  const char* text;
  const char* want;  // nullptr: the failure message below
  const char* error;
};

TEST(PoolRef, ResolvesNamesPathsAndRefusesTheRest) {
  // The suffix is added unless the name already ends in exactly `.quorlane`, so an upper-case
  // ending gets a second one and `..` becomes the file name `...quorlane`.
  const ResolveCase cases[] = {
      {"/home/ann/.quorlane/pools", PoolRef::Kind::Name, "orders", "/home/ann/.quorlane/pools/orders.quorlane", nullptr},
      {"/d", PoolRef::Kind::Name, "orders.quorlane", "/d/orders.quorlane", nullptr},
      {"/d", PoolRef::Kind::Name, "orders.QUORLANE", "/d/orders.QUORLANE.quorlane", nullptr},
      {"/d", PoolRef::Kind::Name, "", "/d/.quorlane", nullptr},
      {"/d", PoolRef::Kind::Name, "..", "/d/...quorlane", nullptr},
      {"/d", PoolRef::Kind::Name, "a\\b", "/d/a\\b.quorlane", nullptr},
      {"/d/", PoolRef::Kind::Name, "x", "/d/x.quorlane", nullptr},
      {"", PoolRef::Kind::Name, "orders", "orders.quorlane", nullptr},
      {"/d", PoolRef::Kind::Path, "relative/p.quorlane", "relative/p.quorlane", nullptr},
      {"/d", PoolRef::Kind::Path, "/abs/p", "/abs/p", nullptr},
      {"/d", PoolRef::Kind::Name, "a/b", nullptr, "pool name must not contain path separators"},
      {"/d", PoolRef::Kind::Remote, "qrln://host/p", nullptr, "remote pool refs are not supported in v0"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The kind is set directly instead of by parsing, so a name can hold `a/b` and reach the
    // separator refusal.
    PoolRef ref = c.kind == PoolRef::Kind::Name   ? PoolRef::name(c.text)
                  : c.kind == PoolRef::Kind::Path ? PoolRef::path(c.text)
                                                  : PoolRef::remote(c.text);
    Result<std::string> got = ref.resolve_local_path(c.pool_dir);
    if (c.want != nullptr) {
      // Fatal, because the next line reads the value, which exists only on success.
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), ErrorKind::Usage);
      EXPECT_EQ(*got.error().message(), c.error);
    }
  }
}

TEST(PoolRef, ParseTellsRemoteReferencesPathsAndNamesApart) {
  const struct {
    std::string_view text;
    PoolRef::Kind kind;
  } cases[] = {
      {"orders", PoolRef::Kind::Name},
      {"orders.quorlane", PoolRef::Kind::Name},
      {"", PoolRef::Kind::Name},
      {"./orders", PoolRef::Kind::Path},
      {"/abs/p", PoolRef::Kind::Path},
      {"qrln://host/p", PoolRef::Kind::Remote},
      {"a/b://c", PoolRef::Kind::Remote},  // "://" anywhere wins over "/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<PoolRef> ref = PoolRef::parse(c.text);
    ASSERT_TRUE(ref.ok());
    EXPECT_EQ(ref->kind(), c.kind);
    EXPECT_EQ(ref->text(), c.text);
  }
  // The first literal is split because `d` and `e` are hex digits and would be read as part of the
  // `\xff` escape. The second ends in a lead byte with nothing after it.
  for (std::string_view bad : {std::string_view("or\xff" "ders"), std::string_view("/p/\xc3")}) {
    Result<PoolRef> ref = PoolRef::parse(bad);
    ASSERT_FALSE(ref.ok());
    EXPECT_EQ(ref.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(*ref.error().message(), "pool_ref is not valid UTF-8");
  }
}

TEST(PoolRef, JoinInsertsOneSeparatorOnlyWhereNeeded) {
  EXPECT_EQ(join_path("/home/ann/", ".quorlane"), "/home/ann/.quorlane");
  EXPECT_EQ(join_path("/home/ann", ".quorlane"), "/home/ann/.quorlane");
  // An empty directory adds no separator, so the result stays relative instead of pointing at the
  // root.
  EXPECT_EQ(join_path("", ".quorlane"), ".quorlane");
}

}  // namespace
}  // namespace qrl
