// Building documents in place: inserts, replacements, padding and node splits.
#include <gtest/gtest.h>

#include "lite3/lite3_support.h"

namespace qrl::lite3_test {
namespace {

struct Node {
    uint32_t type_word, counts;
    std::vector<uint32_t> keys, entries, children;
};

void put_node(Bytes &b, size_t ofs, const Node &n) {
    put_u32(b, ofs, n.type_word);
    put_u32(b, ofs + 32, n.counts);
    for (size_t i = 0; i < n.keys.size(); i++) put_u32(b, ofs + 4 + 4 * i, n.keys[i]);
    for (size_t i = 0; i < n.entries.size(); i++) put_u32(b, ofs + 36 + 4 * i, n.entries[i]);
    for (size_t i = 0; i < n.children.size(); i++) put_u32(b, ofs + 64 + 4 * i, n.children[i]);
}

// A one-letter key with an integer: prefix 08, the letter, 00, then 02 and 8 value bytes.
void put_member(Bytes &b, size_t ofs, char key, int64_t v) {
    b[ofs] = 0x08;
    b[ofs + 1] = static_cast<uint8_t>(key);
    b[ofs + 3] = 0x02;
    for (int i = 0; i < 8; i++) b[ofs + 4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

TEST(Lite3Build, InitRefusesBuffersSmallerThanOneNode) {
    Bytes buf(96, 0xee);
    size_t len = 7;
    errno = 0;
    EXPECT_EQ(lite3_init_obj(buf.data(), &len, 95), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(len, 7u);
    ASSERT_EQ(lite3_init_arr(buf.data(), &len, 96), 0);
    EXPECT_EQ(len, 96u);
    Bytes want(96, 0);
    want[0] = 7;
    EXPECT_EQ(buf, want);
}

TEST(Lite3Build, EighthMemberSplitsTheTopNode) {
    // "a".."h" hash to consecutive values; insert out of order so the slots must be sorted.
    const char order[] = "cageb" "fdh";
    Builder b(1024);
    for (int i = 0; i < 8; i++) ASSERT_EQ(b.set_i64(std::string(1, order[i]), order[i]), 0);

    const uint32_t h = lite3_djb2("a", 1);  // "b" is h + 1, and so on
    Bytes want(384, 0);
    // Entries in insertion order, 12 bytes each from 96; "h" after the two new nodes.
    const uint32_t entry_of[] = {108, 144, 96, 168, 132, 156, 120, 372};  // a..h
    for (int i = 0; i < 7; i++) put_member(want, 96 + 12 * i, order[i], order[i]);
    put_member(want, 372, 'h', 'h');
    // Top: generation 8, element count 8, one slot ("d") between the two halves.
    put_node(want, 0, {0x0806, (8 << 6) | 1, {h + 3}, {entry_of[3]}, {180, 276}});
    // The copy of the old top node keeps its type word and holds the lower three.
    put_node(want, 180, {0x0806, 3, {h, h + 1, h + 2}, {entry_of[0], entry_of[1], entry_of[2]}, {}});
    // The new sibling holds the upper three, then "h".
    put_node(want, 276,
              {6, 4, {h + 4, h + 5, h + 6, h + 7},
               {entry_of[4], entry_of[5], entry_of[6], entry_of[7]}, {}});
    EXPECT_EQ(b.doc(), want);

    for (char c = 'a'; c <= 'h'; c++) {
        EXPECT_EQ(quorlane_lite3_get_type(b.buf.data(), b.len, 0, std::string(1, c).c_str()),
                  LITE3_TYPE_I64);
    }
    EXPECT_EQ(to_json(b.doc()), R"({"a":97,"b":98,"c":99,"d":100,"e":101,"f":102,"g":103,"h":104})");
}

TEST(Lite3Build, SplitWithoutRoomFailsAfterRaisingTheGeneration) {
    // Seven members end at 180; the split needs 192 bytes from there.
    Builder b(180 + 191);
    for (char c = 'a'; c <= 'g'; c++) ASSERT_EQ(b.set_i64(std::string(1, c), c), 0);
    ASSERT_EQ(b.len, 180u);
    Bytes before = b.doc();
    errno = 0;
    EXPECT_EQ(b.set_i64("h", 1), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(b.len, 180u);
    EXPECT_EQ(u32_at(b.buf, 0), 0x0806u);
    before[1] = 8;
    EXPECT_EQ(b.doc(), before);  // only the generation changed
}

TEST(Lite3Build, ReplacingValues) {
    Builder b(1024);
    ASSERT_EQ(b.set_i64("k", 1), 0);
    ASSERT_EQ(b.set_str("s", "hello"), 0);
    const size_t len = b.len;  // 96 + 12 + 3 + 11

    // A float over an integer fits in place.
    ASSERT_EQ(_lite3_set_f64_impl(b.buf.data(), &b.len, 0, b.buf.size(), "k", hk("k"), 2.5), 0);
    EXPECT_EQ(b.len, len);
    EXPECT_EQ(b.buf[99], LITE3_TYPE_F64);

    // A shorter string also fits; the old tail is zeroed.
    ASSERT_EQ(b.set_str("s", "hi"), 0);
    EXPECT_EQ(b.len, len);
    const uint8_t shorter[] = {0x05, 3, 0, 0, 0, 'h', 'i', 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(shorter), std::end(shorter), b.buf.begin() + 111));

    // A longer string moves to the end; the old entry (key included) is zeroed.
    ASSERT_EQ(b.set_str("s", "a longer text"), 0);
    EXPECT_EQ(b.len, len + 3 + 19);
    EXPECT_TRUE(std::all_of(b.buf.begin() + 108, b.buf.begin() + static_cast<long>(len),
                            [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(u32_at(b.buf, 32) >> 6, 2u);
    EXPECT_EQ(u32_at(b.buf, 0) >> 8, 5u);  // one generation per set
    EXPECT_EQ(to_json(b.doc()), R"({"k":2.5,"s":"a longer text"})");
}

TEST(Lite3Build, ContainersArePaddedToFourBytes) {
    struct Case {
        const char *first_key;  // with a null value, ends the used length at 101 or 102
        size_t used, pad;
    } cases[] = {{"ab", 101, 0}, {"abc", 102, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.used);
        Builder b(1024);
        uint8_t *v;
        ASSERT_EQ(lite3_set_impl(b.buf.data(), &b.len, 0, 1024, c.first_key, hk(c.first_key), 0, &v), 0);
        *v = LITE3_TYPE_NULL;
        ASSERT_EQ(b.len, c.used);
        std::fill(b.buf.begin() + static_cast<long>(c.used), b.buf.end(), 0xee);
        size_t child = 0;
        ASSERT_EQ(lite3_set_obj_impl(b.buf.data(), &b.len, 0, 1024, "x", hk("x"), &child), 0);
        EXPECT_EQ(child, c.used + c.pad + 3);
        EXPECT_EQ(child % 4, 0u);
        for (size_t i = 0; i < c.pad; i++) EXPECT_EQ(b.buf[c.used + i], 0);
        EXPECT_EQ(b.buf[child], LITE3_TYPE_OBJECT);
        EXPECT_EQ(b.len, child + 96);
        EXPECT_EQ(b.set_i64("in", 5, child), 0);
        EXPECT_EQ(to_json(b.doc()), std::string("{\"x\":{\"in\":5},\"") + c.first_key + "\":null}");
    }
}

TEST(Lite3Build, ContainerOverALongStringReusesItsPlace) {
    Builder b(2048);
    ASSERT_EQ(b.set_str("v", std::string(120, 's')), 0);
    const size_t len = b.len;
    size_t child = 0;
    ASSERT_EQ(lite3_set_arr_impl(b.buf.data(), &b.len, 0, b.buf.size(), "v", hk("v"), &child), 0);
    EXPECT_EQ(b.len, len);
    EXPECT_EQ(child, 99u);  // not aligned: the old value's place
    ASSERT_EQ(b.append_null(child), 0);
    EXPECT_EQ(to_json(b.doc()), R"({"v":[null]})");
}

TEST(Lite3Build, ArrayAppendsUseDenseIndices) {
    Builder b(1 << 16, true);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(lite3_arr_append_f64(b.buf.data(), &b.len, 0, b.buf.size(), i + 0.5), 0);
    }
    for (uint32_t i = 0; i < 100; i++) {
        const uint8_t *v;
        ASSERT_EQ(lite3_get_impl(b.buf.data(), b.len, 0, nullptr, i, &v), 0);
        double d;
        std::memcpy(&d, v + 1, 8);
        EXPECT_EQ(d, i + 0.5);
    }
    size_t len = b.len;
    errno = 0;
    EXPECT_EQ(lite3_arr_append_f64(b.buf.data(), &len, 0, b.buf.size(), 1.0), 0);
    // The checked operations refuse the wrong container type.
    EXPECT_EQ(_lite3_set_f64_impl(b.buf.data(), &len, 0, b.buf.size(), "k", hk("k"), 1.0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Lite3Build, InsertsNeverLeaveKeysDeeperThanLookupsRead) {
    // A full top node over nine more levels: splitting it would push the leaves to depth 10,
    // out of reach of lookups. The insert must fail and leave the document readable.
    Bytes doc(961, 0);
    const uint32_t value = 960;  // one null that every slot refers to
    put_node(doc, 0, {7, (16 << 6) | 7, {100, 101, 102, 103, 104, 105, 106},
                      std::vector<uint32_t>(7, value), std::vector<uint32_t>(8, 96)});
    for (uint32_t level = 1; level < 9; level++)
        put_node(doc, 96 * level, {7, 1, {50}, {value}, {96 * (level + 1), 96 * (level + 1)}});
    put_node(doc, 96 * 9, {7, 1, {0}, {value}, {}});
    const uint8_t *v;
    ASSERT_EQ(lite3_get_impl(doc.data(), doc.size(), 0, nullptr, 0, &v), 0);

    Builder b(4096, true);
    std::copy(doc.begin(), doc.end(), b.buf.begin());
    b.len = doc.size();
    errno = 0;
    EXPECT_EQ(b.append_null(), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(b.len, doc.size());
    doc[1] = 1;  // the generation was raised, nothing else changed
    EXPECT_EQ(b.doc(), doc);
    EXPECT_EQ(lite3_get_impl(b.buf.data(), b.len, 0, nullptr, 0, &v), 0);
}

}  // namespace
}  // namespace qrl::lite3_test
