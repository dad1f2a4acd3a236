// The nine functions the message layer calls.
#include "lite3/bridge.h"

#include <gtest/gtest.h>

#include "lite3/lite3_support.h"

namespace qrl::lite3_test {
namespace {

TEST(Lite3Bridge, RootType) {
    Bytes doc = from_json(R"({"a":1})");
    // One node of 96 bytes and an entry of 12: the key prefix, "a" with its terminator, the type
    // byte and 8 value bytes.
    ASSERT_EQ(doc.size(), 108u);
    EXPECT_EQ(quorlane_lite3_get_root_type(doc.data(), doc.size()), LITE3_TYPE_OBJECT);
    EXPECT_EQ(quorlane_lite3_get_root_type(from_json("[]").data(), 96), LITE3_TYPE_ARRAY);
    errno = 0;
    EXPECT_EQ(quorlane_lite3_get_root_type(doc.data(), 95), LITE3_TYPE_INVALID);
    EXPECT_EQ(errno, EINVAL);
    // The byte is returned unchecked: callers compare it with 6 or 7.
    Bytes junk(96, 0x2a);
    EXPECT_EQ(quorlane_lite3_get_root_type(junk.data(), junk.size()), 0x2a);
}

TEST(Lite3Bridge, GetTypeAndValueOffset) {
    Bytes doc = from_json(R"({"a":1})");
    EXPECT_EQ(quorlane_lite3_get_type(doc.data(), doc.size(), 0, "a"), LITE3_TYPE_I64);
    size_t ofs = 0;
    EXPECT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, "a", &ofs), 0);
    // The offset is that of the value's type byte, just past the node (96) and the 3 bytes of the
    // key.
    EXPECT_EQ(ofs, 99u);
    // The output pointer may be null, which makes the call a plain test for the member.
    EXPECT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, "a", nullptr), 0);

    struct Case {
        size_t buflen, ofs;
        const char *key;
        int err;
    } cases[] = {
        {108, 0, "b", ENOENT},
        {108, 12, "a", EINVAL},   // inside the node: not an object type byte
        {108, 13, "a", EINVAL},   // past buflen - 96
        {95, 0, "a", EINVAL},
        {108, 0, nullptr, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ofs);
        errno = 0;
        EXPECT_EQ(quorlane_lite3_get_type(doc.data(), c.buflen, c.ofs, c.key), LITE3_TYPE_INVALID);
        EXPECT_EQ(errno, c.err);
        // A marker value: a failed lookup must leave the caller's variable as it was.
        size_t out = 12345;
        errno = 0;
        EXPECT_EQ(quorlane_lite3_get_val_ofs(doc.data(), c.buflen, c.ofs, c.key, &out), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(out, 12345u);
    }
    // A member lookup on an array is a failed check.
    Bytes arr = from_json("[1]");
    errno = 0;
    EXPECT_EQ(quorlane_lite3_get_type(arr.data(), arr.size(), 0, "a"), LITE3_TYPE_INVALID);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Lite3Bridge, CountOfObjectsAndArrays) {
    Bytes doc = from_json(R"({"a":1,"b":[1,2,3]})");
    uint32_t n = 0;
    EXPECT_EQ(quorlane_lite3_count(doc.data(), doc.size(), 0, &n), 0);
    EXPECT_EQ(n, 2u);
    size_t b = 0;
    // Offsets found by a lookup are relative to the whole buffer, so they can be passed straight
    // on as the container of the next call.
    ASSERT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, "b", &b), 0);
    EXPECT_EQ(quorlane_lite3_count(doc.data(), doc.size(), b, &n), 0);
    EXPECT_EQ(n, 3u);
    size_t a = 0;
    ASSERT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, "a", &a), 0);
    // "a" holds an integer, which has no count; the marker shows that the failure stores nothing.
    n = 77;
    errno = 0;
    EXPECT_EQ(quorlane_lite3_count(doc.data(), doc.size(), a, &n), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(n, 77u);
}

TEST(Lite3Bridge, ArrayElementTypes) {
    Bytes doc = from_json(R"([null,true,1,1.5,"s",{},[]])");
    // Type bytes of null, bool, integer, float, string, object and array, in the order of the
    // elements above.
    const uint8_t want[] = {0, 1, 2, 3, 5, 6, 7};
    for (uint32_t i = 0; i < 7; i++) {
        uint8_t t = 99;
        EXPECT_EQ(quorlane_lite3_arr_get_type(doc.data(), doc.size(), 0, i, &t), 0);
        EXPECT_EQ(t, want[i]);
    }
    EXPECT_EQ(quorlane_lite3_arr_get_type(doc.data(), doc.size(), 0, 6, nullptr), 0);
    uint8_t t = 99;
    errno = 0;
    EXPECT_EQ(quorlane_lite3_arr_get_type(doc.data(), doc.size(), 0, 7, &t), -1);
    EXPECT_EQ(errno, EINVAL);  // index == count is refused before any lookup
    EXPECT_EQ(t, 99);
    Bytes obj = from_json(R"({"a":1})");
    errno = 0;
    EXPECT_EQ(quorlane_lite3_arr_get_type(obj.data(), obj.size(), 0, 0, &t), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Lite3Bridge, DecodeReportsSmallBuffersWithEnobufs) {
    // The text alone has 300 bytes, so it cannot fit into 256.
    std::string json = R"({"data":{"text":")" + std::string(300, 'x') + R"("},"meta":{"tags":["a"]}})";
    Bytes small(256, 0);
    size_t len = 0;
    errno = 0;
    EXPECT_EQ(quorlane_lite3_json_dec(json.data(), json.size(), small.data(), &len, small.size()), -1);
    EXPECT_EQ(errno, ENOBUFS);

    Bytes big(4096, 0);
    ASSERT_EQ(quorlane_lite3_json_dec(json.data(), json.size(), big.data(), &len, big.size()), 0);
    // The stored length is exact: the document reads back at that length.
    EXPECT_EQ(to_json(big.data(), len), R"({"data":{"text":")" + std::string(300, 'x') +
                                            R"("},"meta":{"tags":["a"]}})");
    // The length reported for the roomy buffer is also the smallest size that works: exactly that
    // many bytes succeed and one fewer fails.
    Bytes exact(len, 0);
    size_t len2 = 0;
    EXPECT_EQ(quorlane_lite3_json_dec(json.data(), json.size(), exact.data(), &len2, len), 0);
    EXPECT_EQ(len2, len);
    EXPECT_EQ(quorlane_lite3_json_dec(json.data(), json.size(), exact.data(), &len2, len - 1), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

TEST(Lite3Bridge, RenderingReturnsOwnedText) {
    Bytes doc = from_json(R"({"a":[1,2]})");
    size_t n = 0;
    // The returned text belongs to the caller and must go back through quorlane_lite3_free. n
    // leaves out the terminating NUL that follows the text.
    char *compact = quorlane_lite3_json_enc(doc.data(), doc.size(), 0, &n);
    ASSERT_NE(compact, nullptr);
    EXPECT_EQ(std::string(compact, n), R"({"a":[1,2]})");
    EXPECT_EQ(compact[n], '\0');
    quorlane_lite3_free(compact);
    char *pretty = quorlane_lite3_json_enc_pretty(doc.data(), doc.size(), 0, &n);
    ASSERT_NE(pretty, nullptr);
    EXPECT_EQ(std::string(pretty, n), "{\n    \"a\": [\n        1,\n        2\n    ]\n}");
    quorlane_lite3_free(pretty);
    // Freeing null is allowed and does nothing.
    quorlane_lite3_free(nullptr);
    size_t a = 0;
    ASSERT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, "a", &a), 0);
    errno = 0;
    // a + 1 falls inside the array's node instead of at its type byte, so there is no container to
    // render.
    EXPECT_EQ(quorlane_lite3_json_enc(doc.data(), doc.size(), a + 1, &n), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace qrl::lite3_test
