// Walking a container in slot-key order.
#include <gtest/gtest.h>

#include "lite3/lite3_support.h"

namespace qrl::lite3_test {
namespace {

// Collects the member names of the object at ofs by stepping an iterator to its end. The final
// result must be 0, so a walk that fails half-way is not taken for a shorter object.
std::vector<std::string> keys_of(const Bytes &doc, size_t ofs = 0) {
    lite3_iter_state it;
    EXPECT_EQ(lite3_iter_create_impl(doc.data(), doc.size(), ofs, &it), 0);
    std::vector<std::string> keys;
    lite3_key_view key;
    size_t v;
    int r;
    while ((r = lite3_iter_next(doc.data(), doc.size(), &it, &key, &v)) == 1)
        keys.emplace_back(key.chars, key.length);
    EXPECT_EQ(r, 0);
    return keys;
}

TEST(Lite3Iter, ObjectsWalkInHashOrder) {
    using V = std::vector<std::string>;
    // The order is that of the djb2 hash, h * 33 + c from 5381: "b" gives 177671 and "aa" gives
    // 5863207, so "b" comes first although it was added second.
    EXPECT_EQ(keys_of(from_json(R"({"aa":1,"b":2})")), (V{"b", "aa"}));
    EXPECT_EQ(keys_of(from_json(R"({"x":1,"a":2})")), (V{"a", "x"}));
    EXPECT_EQ(keys_of(from_json(R"({"meta":{},"data":{}})")), (V{"data", "meta"}));
    EXPECT_EQ(keys_of(from_json("{}")), V{});
}

TEST(Lite3Iter, KeyViewPointsIntoTheBuffer) {
    Bytes doc = from_json(R"({"abc":true})");
    lite3_iter_state it;
    ASSERT_EQ(lite3_iter_create_impl(doc.data(), doc.size(), 0, &it), 0);
    lite3_key_view key;
    size_t v = 0;
    ASSERT_EQ(lite3_iter_next(doc.data(), doc.size(), &it, &key, &v), 1);
    // The view carries the first word of the document as it stood at this step.
    EXPECT_EQ(key.generation, u32_at(doc, 0));
    EXPECT_EQ(key.length, 3u);
    // The root node fills bytes 0 to 95 and one byte precedes the name, so "abc" starts at 97. Its
    // zero is at 100 and the value follows at 101.
    EXPECT_EQ(key.chars, reinterpret_cast<const char *>(doc.data()) + 97);
    EXPECT_STREQ(key.chars, "abc");
    EXPECT_EQ(v, 101u);
    // Without the key, the value offset still lies past it.
    ASSERT_EQ(lite3_iter_create_impl(doc.data(), doc.size(), 0, &it), 0);
    // Reset so that the 101 below must come from this call and not from the earlier one.
    v = 0;
    ASSERT_EQ(lite3_iter_next(doc.data(), doc.size(), &it, nullptr, &v), 1);
    EXPECT_EQ(v, 101u);
    EXPECT_EQ(lite3_iter_next(doc.data(), doc.size(), &it, nullptr, &v), 0);
    // Stepping past the end again still reports the end, not a failure.
    EXPECT_EQ(lite3_iter_next(doc.data(), doc.size(), &it, nullptr, &v), 0);
}

TEST(Lite3Iter, ArraysOfSeveralLevelsWalkInIndexOrder) {
    // A node holds seven items, so 7 fills the root and 8 forces the first split; 40 and 500 make
    // deeper trees.
    for (int n : {0, 1, 7, 8, 40, 500}) {
        SCOPED_TRACE(n);
        std::string json = "[";
        for (int i = 0; i < n; i++) json += (i ? "," : "") + std::to_string(i);
        Bytes doc = from_json(json + "]");
        lite3_iter_state it;
        ASSERT_EQ(lite3_iter_create_impl(doc.data(), doc.size(), 0, &it), 0);
        if (n == 40) {
            // Depth counts from 0 at the root, and create has already gone down to the leftmost
            // leaf.
            EXPECT_EQ(it.depth, 2);  // three levels of nodes
        }
        size_t v;
        int64_t want = 0;
        while (lite3_iter_next(doc.data(), doc.size(), &it, nullptr, &v) == 1) {
            int64_t got;
            // The integer follows the type byte and may be unaligned, so it is copied out instead
            // of read through a pointer.
            std::memcpy(&got, doc.data() + v + 1, 8);
            ASSERT_EQ(got, want++);
        }
        // Also catches a walk that stopped early, since the loop above ends on a failure as well
        // as on the end.
        EXPECT_EQ(want, n);
    }
}

TEST(Lite3Iter, ChangingTheRootStopsTheWalk) {
    Builder b(4096);
    ASSERT_EQ(b.set_i64("a", 1), 0);
    ASSERT_EQ(b.set_i64("b", 2), 0);
    lite3_iter_state it;
    ASSERT_EQ(lite3_iter_create_impl(b.buf.data(), b.len, 0, &it), 0);
    size_t v;
    ASSERT_EQ(lite3_iter_next(b.buf.data(), b.len, &it, nullptr, &v), 1);
    // Replacing the value of an existing member is enough to end the iterator's use, although no
    // name is added. A caller that writes during a walk has to create a new iterator.
    ASSERT_EQ(b.set_i64("a", 3), 0);
    errno = 0;
    EXPECT_EQ(lite3_iter_next(b.buf.data(), b.len, &it, nullptr, &v), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Lite3Iter, DamagedTreesFail) {
    Bytes scalar = from_json(R"({"s":"x"})");
    lite3_iter_state it;
    errno = 0;
    EXPECT_EQ(lite3_iter_create_impl(scalar.data(), scalar.size(), 3, &it), -1);  // byte 0
    EXPECT_EQ(errno, EINVAL);

    // Member "" with null as the document's last three bytes.
    Bytes tail = from_json(R"({"":null})");
    // Create succeeds because the 96-byte root is whole. The refusal comes from the step that
    // reads the three-byte member.
    ASSERT_EQ(lite3_iter_create_impl(tail.data(), tail.size(), 0, &it), 0);
    size_t v;
    errno = 0;
    EXPECT_EQ(lite3_iter_next(tail.data(), tail.size(), &it, nullptr, &v), -1);
    EXPECT_EQ(errno, EFAULT);

    // A child offset in the last 95 bytes, met by create and by a step.
    Bytes doc = from_json("[1,2,3,4,5,6,7,8]");
    Bytes bad = doc;
    // Words 64 and 68 of a node hold its first two child offsets. At size - 95 a node would need
    // one byte more than is left.
    put_u32(bad, 64, static_cast<uint32_t>(bad.size() - 95));
    errno = 0;
    EXPECT_EQ(lite3_iter_create_impl(bad.data(), bad.size(), 0, &it), -1);
    EXPECT_EQ(errno, EFAULT);
    bad = doc;
    put_u32(bad, 68, static_cast<uint32_t>(bad.size() - 95));
    // Create follows the first child alone, so the bad second child goes unnoticed until the walk
    // has finished the first one and the root's item after it.
    ASSERT_EQ(lite3_iter_create_impl(bad.data(), bad.size(), 0, &it), 0);
    int r;
    while ((r = lite3_iter_next(bad.data(), bad.size(), &it, nullptr, &v)) == 1) {
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EFAULT);

    // A node whose first child is itself: the path would exceed ten levels.
    bad = doc;
    put_u32(bad, 64 + 4, 0);  // keep one child only
    size_t child = u32_at(doc, 64);
    // The child now names itself as its first child. Create goes down that path, so create itself
    // has to report the loop.
    put_u32(bad, child + 64, static_cast<uint32_t>(child));
    errno = 0;
    EXPECT_EQ(lite3_iter_create_impl(bad.data(), bad.size(), 0, &it), -1);
    EXPECT_EQ(errno, EBADMSG);
}

}  // namespace
}  // namespace qrl::lite3_test
