// The byte format and lookup by key and index.
#include <gtest/gtest.h>

#include "lite3/lite3_support.h"

namespace qrl::lite3_test {
namespace {

// {"a":1}: one object node and one entry.
Bytes one_member_doc() {
    Bytes b(108, 0);
    const uint8_t head[] = {0x06, 0x01, 0x00, 0x00, 0x06, 0xB6, 0x02, 0x00};
    std::memcpy(b.data(), head, sizeof head);
    b[32] = 0x41;
    b[36] = 0x60;
    const uint8_t entry[] = {0x08, 0x61, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(b.data() + 96, entry, sizeof entry);
    return b;
}

int get(const Bytes &doc, const char *key, const uint8_t **out, size_t ofs = 0) {
    return lite3_get_impl(doc.data(), doc.size(), ofs, key, hk(key), out);
}

TEST(Lite3Format, KnownDocumentsAreByteExact) {
    EXPECT_EQ(from_json(R"({"a":1})"), one_member_doc());

    Bytes arr(98, 0);
    arr[0] = 0x07;
    arr[1] = 0x01;
    arr[32] = 0x41;
    arr[36] = 0x60;
    arr[96] = 0x01;
    arr[97] = 0x01;
    EXPECT_EQ(from_json("[true]"), arr);

    Bytes empty(96, 0);
    empty[0] = 6;
    EXPECT_EQ(from_json("{}"), empty);
    empty[0] = 7;
    EXPECT_EQ(from_json("[]"), empty);
}

TEST(Lite3Format, HashAndKeyPrefixes) {
    EXPECT_EQ(lite3_djb2("", 0), 5381u);
    EXPECT_EQ(lite3_djb2("a", 1), 177670u);
    EXPECT_EQ(lite3_djb2("\xff", 1), 5381u * 33 + 255);  // bytes are unsigned
    EXPECT_EQ(hk("ab"), (uint64_t{3} << 32) | lite3_djb2("ab", 2));

    struct Case {
        size_t key_len;
        std::vector<uint8_t> prefix;
    } cases[] = {
        {0, {0x04}},
        {62, {0xFC}},
        {63, {0x01, 0x01}},
        {16382, {0xFD, 0xFF}},
        {16383, {0x03, 0x00, 0x01, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key_len);
        std::string key(c.key_len, 'k');
        Builder b(40000);
        ASSERT_EQ(b.set_i64(key, 5), 0);
        Bytes doc = b.doc();
        ASSERT_EQ(doc.size(), 96 + c.prefix.size() + key.size() + 1 + 9);
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), doc.begin() + 96));
        const uint8_t *v = nullptr;
        ASSERT_EQ(get(doc, key.c_str(), &v), 0);
        EXPECT_EQ(v - doc.data(), static_cast<long>(96 + c.prefix.size() + key.size() + 1));
    }
}

TEST(Lite3Lookup, FindsMembersAndReportsMissingOnes) {
    Bytes doc = one_member_doc();
    const uint8_t *v = nullptr;
    ASSERT_EQ(get(doc, "a", &v), 0);
    EXPECT_EQ(v, doc.data() + 99);
    errno = 0;
    v = nullptr;
    EXPECT_EQ(get(doc, "b", &v), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(v, nullptr);

    Bytes empty = from_json("{}");
    errno = 0;
    EXPECT_EQ(get(empty, "", &v), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Lite3Lookup, CollidingHashesProbeOnward) {
    ASSERT_EQ(lite3_djb2("Ab", 2), lite3_djb2("BA", 2));
    Bytes doc = from_json(R"({"Ab":1,"BA":2})");
    // The second key sits at probe 1: slot key h + 1, after the first.
    uint32_t h = lite3_djb2("Ab", 2);
    EXPECT_EQ(u32_at(doc, 4), h);
    EXPECT_EQ(u32_at(doc, 8), h + 1);
    const uint8_t *v;
    ASSERT_EQ(get(doc, "Ab", &v), 0);
    EXPECT_EQ(v[1], 1);
    ASSERT_EQ(get(doc, "BA", &v), 0);
    EXPECT_EQ(v[1], 2);
}

// A 63-character key (2-byte prefix) whose hash equals that of "a" (1-byte prefix).
std::string long_twin_of_a() { return std::string(56, 'k') + "CWT^QKQ"; }

TEST(Lite3Lookup, KeysOfDifferentPrefixWidthsAreDifferentKeys) {
    std::string twin = long_twin_of_a();
    ASSERT_EQ(twin.size(), 63u);
    ASSERT_EQ(lite3_djb2(twin.data(), twin.size()), lite3_djb2("a", 1));
    for (bool short_first : {true, false}) {
        SCOPED_TRACE(short_first);
        Builder b(4096);
        if (short_first) {
            ASSERT_EQ(b.set_i64("a", 1), 0);
            ASSERT_EQ(b.set_i64(twin, 2), 0);
        } else {
            ASSERT_EQ(b.set_i64(twin, 2), 0);
            ASSERT_EQ(b.set_i64("a", 1), 0);
        }
        Bytes doc = b.doc();
        const uint8_t *v;
        ASSERT_EQ(get(doc, "a", &v), 0);
        EXPECT_EQ(v[1], 1);
        ASSERT_EQ(get(doc, twin.c_str(), &v), 0);
        EXPECT_EQ(v[1], 2);
        uint32_t n = 0;
        ASSERT_EQ(quorlane_lite3_count(doc.data(), doc.size(), 0, &n), 0);
        EXPECT_EQ(n, 2u);
        // Setting either again replaces it rather than adding a third member.
        ASSERT_EQ(b.set_i64(twin, 3), 0);
        ASSERT_EQ(quorlane_lite3_count(b.buf.data(), b.len, 0, &n), 0);
        EXPECT_EQ(n, 2u);
    }
    // Through JSON and back.
    Bytes doc = from_json("{\"a\":1,\"" + twin + "\":2}");
    EXPECT_EQ(to_json(doc), "{\"a\":1,\"" + twin + "\":2}");
}

TEST(Lite3Lookup, MalformedPrefixWidthStaysInvalid) {
    Bytes doc = one_member_doc();
    const uint8_t *v;
    // Prefix 09 00 claims a 2-byte width for K = 2, which a key of that size never has.
    doc[96] = 0x09;
    doc[97] = 0x00;
    errno = 0;
    EXPECT_EQ(get(doc, "a", &v), -1);
    EXPECT_EQ(errno, EINVAL);
    // A well-formed 2-byte prefix whose key would run past the buffer is not skipped either.
    doc[96] = 0x01;
    doc[97] = 0x01;  // K = 64
    errno = 0;
    EXPECT_EQ(get(doc, "a", &v), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Lite3Lookup, DamagedDocumentsFailWithTheirErrno) {
    struct Case {
        const char *name;
        void (*damage)(Bytes &);
        int err;
    } cases[] = {
        {"type byte 9", [](Bytes &b) { b[99] = 9; }, EINVAL},
        {"child in last 95 bytes",
         [](Bytes &b) {
             put_u32(b, 4, 1);  // slot key no longer matches, so the lookup descends
             put_u32(b, 64, 13);
             put_u32(b, 68, 13);
         },
         EFAULT},
        {"entry past buflen - 4", [](Bytes &b) { put_u32(b, 36, 105); }, EFAULT},
        {"key past buflen", [](Bytes &b) { b[96] = 0xFC; }, EFAULT},  // K = 63
        {"value past buflen", [](Bytes &b) { b.resize(107); }, EFAULT},
        {"string size past buflen",
         [](Bytes &b) {
             b[99] = 5;
             put_u32(b, 100, 5);  // 99 + 5 + 5 > 108
         },
         EFAULT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes doc = one_member_doc();
        c.damage(doc);
        const uint8_t *v = nullptr;
        errno = 0;
        EXPECT_EQ(get(doc, "a", &v), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(v, nullptr);
    }
}

TEST(Lite3Lookup, TrailingEntryShorterThanFourBytesIsUnreadable) {
    // Member "" with null is the last 3 bytes: 04 00 00.
    Bytes doc = from_json(R"({"":null})");
    ASSERT_EQ(doc.size(), 99u);
    EXPECT_EQ(doc[96], 0x04);
    const uint8_t *v;
    errno = 0;
    EXPECT_EQ(get(doc, "", &v), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST(Lite3Lookup, TreesDeeperThanTenLevelsAreRefused) {
    // A chain of inner nodes with no matching slot: node i's every child is node i + 1.
    const size_t levels = 11;
    Bytes doc(96 * levels, 0);
    for (size_t i = 0; i < levels; i++) {
        doc[96 * i] = 6;
        if (i + 1 < levels)
            for (int c = 0; c < 8; c++) put_u32(doc, 96 * i + 64 + 4 * c, uint32_t(96 * (i + 1)));
    }
    const uint8_t *v;
    errno = 0;
    EXPECT_EQ(get(doc, "a", &v), -1);
    EXPECT_EQ(errno, EBADMSG);
    // With the tenth level a leaf, the search ends there normally.
    std::fill(doc.begin() + 96 * 9 + 64, doc.begin() + 96 * 10, 0);
    errno = 0;
    EXPECT_EQ(get(doc, "a", &v), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Lite3Lookup, ArrayIndexAndNodesAtOddOffsets) {
    Bytes doc = from_json("[10,20,30]");
    const uint8_t *v;
    ASSERT_EQ(lite3_get_impl(doc.data(), doc.size(), 0, nullptr, 2, &v), 0);
    EXPECT_EQ(v[1], 30);
    errno = 0;
    EXPECT_EQ(lite3_get_impl(doc.data(), doc.size(), 0, nullptr, 3, &v), -1);
    EXPECT_EQ(errno, ENOENT);

    // The same document shifted by one byte, read as a nested container at offset 1.
    Bytes shifted(doc.size() + 1, 0);
    std::copy(doc.begin(), doc.end(), shifted.begin() + 1);
    for (size_t i = 0; i < 3; i++) put_u32(shifted, 1 + 36 + 4 * i, u32_at(doc, 36 + 4 * i) + 1);
    ASSERT_EQ(lite3_get_impl(shifted.data(), shifted.size(), 1, nullptr, 1, &v), 0);
    EXPECT_EQ(v[1], 20);
    EXPECT_EQ(to_json(shifted, 1), "[10,20,30]");
}

}  // namespace
}  // namespace qrl::lite3_test
