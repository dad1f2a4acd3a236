/*
 * Checks the in-memory JSON types without reading or writing text. Objects must stay sorted by the
 * bytes of their names and free of duplicates, whether built in one go from a member list or
 * edited one name at a time. Values must hold equal integers in one form and must copy deeply.
 */
#include "json/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace qrl {
namespace {

std::vector<std::string> names(const JsonObject& obj) {
  std::vector<std::string> out;
  for (const JsonMember& m : obj) out.push_back(m.first);
  return out;
}

TEST(JsonObject, FromMembersSortsByBytesAndTheLaterNameWins) {
  // Large enough for the general sort as well as the small-object path.
  for (size_t extra : {0, 30}) {
    std::vector<JsonMember> members;
    members.emplace_back("b", JsonValue(1));
    members.emplace_back("\xC3\xA9", JsonValue(2));  // non-ASCII sorts after ASCII
    members.emplace_back("a", JsonValue(3));
    members.emplace_back("b", JsonValue(4));
    members.emplace_back("B", JsonValue(5));
    for (size_t i = 0; i < extra; ++i) members.emplace_back("m" + std::to_string(i % 10), JsonValue(i));
    members.emplace_back("b", JsonValue(6));
    const JsonObject obj = JsonObject::from_members(std::move(members));

    const std::vector<std::string> got = names(obj);
    // std::string compares chars as unsigned bytes, so the name starting with 0xC3 sorts last even
    // where char is signed; "B" (0x42) comes before "a" (0x61).
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_EQ(got.front(), "B");
    EXPECT_EQ(got.back(), "\xC3\xA9");
    EXPECT_EQ(*obj.find("b"), JsonValue(6));
    EXPECT_EQ(*obj.find("a"), JsonValue(3));
    if (extra) {
      // m3 is added at i = 3, 13 and 23, and the last one wins. Without the extra members there is
      // no m3, and find would return a null pointer.
      EXPECT_EQ(*obj.find("m3"), JsonValue(23));
    }
  }
}

TEST(JsonObject, EditsKeepTheOrder) {
  JsonObject obj;
  obj.insert_or_assign("time", JsonValue("t"));
  obj.insert_or_assign("data", JsonObject());
  obj.insert_or_assign("seq", JsonValue(7));
  obj.insert_or_assign("meta", JsonValue(nullptr));
  // Assigning to an existing name replaces its value; a second "seq" must not appear in the list
  // below.
  obj.insert_or_assign("seq", JsonValue(8));
  EXPECT_EQ(names(obj), (std::vector<std::string>{"data", "meta", "seq", "time"}));
  EXPECT_EQ(*obj.find("seq"), JsonValue(8));
  EXPECT_EQ(obj.find("missing"), nullptr);
  EXPECT_TRUE(obj.erase("meta"));
  EXPECT_FALSE(obj.erase("meta"));
  EXPECT_EQ(names(obj), (std::vector<std::string>{"data", "seq", "time"}));
}

TEST(JsonValue, IntegersTakeOneFormPerValue) {
  EXPECT_EQ(JsonValue(5).kind(), JsonValue::Kind::U64);
  // The sign of the value decides, not the C++ type: a signed zero is stored as U64, so it equals
  // an unsigned zero.
  EXPECT_EQ(JsonValue(int64_t{0}).kind(), JsonValue::Kind::U64);
  EXPECT_EQ(JsonValue(-5).kind(), JsonValue::Kind::I64);
  EXPECT_EQ(JsonValue(-5).as_i64(), -5);
  EXPECT_EQ(JsonValue(5), JsonValue(uint64_t{5}));
  // An integer and a double stay different even when numerically equal, just as they are written
  // differently, as 1 and 1.0.
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
}

TEST(JsonValue, CopiesAreDeep) {
  JsonObject inner;
  inner.insert_or_assign("k", JsonValue("v"));
  JsonValue original(JsonArray{JsonValue(inner)});
  JsonValue copy = original;
  // The change is made two levels down, so sharing either the array or the object inside it would
  // show up in the original.
  copy.as_array()[0].as_object().insert_or_assign("k", JsonValue("changed"));
  EXPECT_EQ(*original.as_array()[0].as_object().find("k"), JsonValue("v"));
}

}  // namespace
}  // namespace qrl
