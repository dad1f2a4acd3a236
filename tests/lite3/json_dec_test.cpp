// JSON text to lite3 documents.
#include <cmath>

#include <gtest/gtest.h>

#include "lite3/lite3_support.h"

namespace qrl::lite3_test {
namespace {

// The buffer's full size is passed as its capacity; on success len receives the length of the
// document, which can be shorter.
int dec(const std::string &json, Bytes &buf, size_t &len) {
    return lite3_json_dec(buf.data(), &len, buf.size(), json.data(), json.size());
}

// Returns 0 for an accepted text and the errno otherwise. The default buffer is large enough for
// the short texts here, so their refusals come from the text and not from lack of room.
int dec_errno(const std::string &json, size_t bufsz = 4096) {
    Bytes buf(bufsz, 0);
    size_t len = 0;
    errno = 0;
    return dec(json, buf, len) == 0 ? 0 : errno;
}

TEST(Lite3JsonDec, RefusedTexts) {
    struct Case {
        std::string json;
        int err;
    } cases[] = {
        {"42", EINVAL},      {"\"x\"", EINVAL},  {"true", EINVAL},   {"null", EINVAL},
        {"[1,]", EINVAL},    {"{\"a\":}", EINVAL}, {"", EINVAL},     {"[1] x", EINVAL},
        {"{\"a\":NaN}", EINVAL},
    };
    for (const Case &c : cases) EXPECT_EQ(dec_errno(c.json), c.err) << c.json;
    // The text need not be zero-terminated: only json_len bytes are read.
    const char text[] = {'[', '1', ']', ','};
    Bytes buf(256, 0);
    size_t len = 0;
    EXPECT_EQ(lite3_json_dec(buf.data(), &len, buf.size(), text, 3), 0);
}

TEST(Lite3JsonDec, BufferLimits) {
    // {"a":1} takes 96 bytes for the root, 1 before the name, 2 for "a" with its zero, and 9 for
    // the type byte and integer: 108 in total, so 107 is one too few.
    EXPECT_EQ(dec_errno(R"({"a":1})", 107), ENOBUFS);
    EXPECT_EQ(dec_errno(R"({"a":1})", 108), 0);
    // Below the 96 bytes of a root node the buffer is refused as an argument (EINVAL), which
    // differs from running out of room later (ENOBUFS).
    EXPECT_EQ(dec_errno(R"({"a":1})", 95), EINVAL);
    EXPECT_EQ(dec_errno("{}", 95), EINVAL);
    EXPECT_EQ(dec_errno("{}", 96), 0);
}

// Takes a pointer to the value's type byte and copies the eight bytes after it, since they may be
// unaligned.
int64_t i64_at(const uint8_t *v) {
    int64_t x;
    std::memcpy(&x, v + 1, 8);
    return x;
}

// Same layout as for integers: the type byte comes first, then eight bytes of double.
double f64_at(const uint8_t *v) {
    double x;
    std::memcpy(&x, v + 1, 8);
    return x;
}

TEST(Lite3JsonDec, NumbersFollowTheReadersSubtype) {
    Bytes doc = from_json(
        R"({"umax":18446744073709551615,"imax":9223372036854775807,"big":9223372036854775808,)"
        R"("neg":-1,"imin":-9223372036854775808,"one":1.0,"exp":1e3})");
    // Looks the member up in the root and returns a pointer to its type byte, which the helpers
    // above expect.
    auto value = [&](const char *key) {
        const uint8_t *v = nullptr;
        EXPECT_EQ(lite3_get_impl(doc.data(), doc.size(), 0, key, hk(key), &v), 0) << key;
        return v;
    };
    EXPECT_EQ(value("umax")[0], LITE3_TYPE_F64);
    // A double has 53 bits of precision, so 2^64 - 1 is stored as 2^64.
    EXPECT_EQ(f64_at(value("umax")), 18446744073709551616.0);
    EXPECT_EQ(value("big")[0], LITE3_TYPE_F64);
    // This is 2^63, one above INT64_MAX: the smallest integer that turns into a float, and exact
    // as a double.
    EXPECT_EQ(f64_at(value("big")), 9223372036854775808.0);
    EXPECT_EQ(value("imax")[0], LITE3_TYPE_I64);
    EXPECT_EQ(i64_at(value("imax")), INT64_MAX);
    EXPECT_EQ(value("neg")[0], LITE3_TYPE_I64);
    EXPECT_EQ(i64_at(value("neg")), -1);
    EXPECT_EQ(i64_at(value("imin")), INT64_MIN);
    // A fraction or an exponent makes the number a float even when its value is whole.
    EXPECT_EQ(value("one")[0], LITE3_TYPE_F64);
    EXPECT_EQ(f64_at(value("one")), 1.0);
    EXPECT_EQ(f64_at(value("exp")), 1000.0);
    // In arrays too, the large unsigned integer becomes a float.
    Bytes arr = from_json("[18446744073709551615,5]");
    const uint8_t *v;
    // With a null key the last argument is the array index, not a hash.
    ASSERT_EQ(lite3_get_impl(arr.data(), arr.size(), 0, nullptr, 0, &v), 0);
    EXPECT_EQ(v[0], LITE3_TYPE_F64);
    ASSERT_EQ(lite3_get_impl(arr.data(), arr.size(), 0, nullptr, 1, &v), 0);
    EXPECT_EQ(v[0], LITE3_TYPE_I64);
}

TEST(Lite3JsonDec, StringsAndEscapedZeros) {
    Bytes doc = from_json(R"({"s":"a\u0000b","a\u0000z":1,"e":""})");
    const uint8_t *v;
    ASSERT_EQ(lite3_get_impl(doc.data(), doc.size(), 0, "s", hk("s"), &v), 0);
    // The length word counts the closing zero: 'a', 0, 'b' and the terminator make 4. The zero
    // inside the string is kept.
    const uint8_t want[] = {0x05, 4, 0, 0, 0, 'a', 0, 'b', 0};
    EXPECT_TRUE(std::equal(std::begin(want), std::end(want), v));
    // The member name is cut at its zero character.
    ASSERT_EQ(lite3_get_impl(doc.data(), doc.size(), 0, "a", hk("a"), &v), 0);
    EXPECT_EQ(i64_at(v), 1);
    ASSERT_EQ(lite3_get_impl(doc.data(), doc.size(), 0, "e", hk("e"), &v), 0);
    // An empty string still stores its terminator, so its length is 1.
    const uint8_t empty[] = {0x05, 1, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(empty), std::end(empty), v));
}

TEST(Lite3JsonDec, DuplicateKeysKeepTheLastValue) {
    Bytes doc = from_json(R"({"k":1,"k":2})");
    uint32_t n = 0;
    ASSERT_EQ(quorlane_lite3_count(doc.data(), doc.size(), 0, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(to_json(doc), R"({"k":2})");
}

// The conversion inserts new members through its own short path; the document must be the
// one the general builder makes from the same sets in the same order: splits at several
// levels, keys whose hashes collide ("aB" and "b!" have the same djb2), repeated keys
// overwritten in place or moved to the end, and a long array.
TEST(Lite3JsonDec, SameBytesAsTheGeneralBuilder) {
    // One member to set; is_string decides whether s or i is used.
    struct Set {
        std::string key;
        bool is_string;
        int64_t i;
        std::string s;
    };
    std::vector<std::vector<Set>> cases;
    std::vector<Set> many;
    // 37 shares no factor with 1000, so the 120 names are distinct and arrive in scattered order:
    // m0, m37, m74, and m36 once i is 28.
    for (int i = 0; i < 120; i++) many.push_back({"m" + std::to_string(i * 37 % 1000), false, i, ""});
    cases.push_back(many);
    std::vector<Set> colliding;
    // Both halves add the same amount to the hash: 97 * 33 + 66 = 98 * 33 + 33 = 3267. Names built
    // from four of them therefore collide whatever the choice.
    const char *halves[] = {"aB", "b!"};
    for (int i = 0; i < 16; i++) {
        // The four low bits of i pick the halves, so i = 5 gives "b!aBb!aB". That makes 16 names
        // with one hash, more than the seven a node holds.
        std::string key = std::string(halves[i & 1]) + halves[i >> 1 & 1] + halves[i >> 2 & 1] +
                          halves[i >> 3 & 1];
        // Strings of length i, mixed with integers, vary the value sizes among the colliding
        // names.
        colliding.push_back({key, i % 3 == 0, i, std::string(static_cast<size_t>(i), 'c')});
    }
    cases.push_back(colliding);
    // "k" goes from integer to longer string and back, "s" from string to integer, and the empty
    // name from integer to a 70-character string, so replacements both grow and shrink.
    cases.push_back({{"k", false, 1, ""},
                     {"s", true, 0, "short"},
                     {"k", true, 0, "a string longer than the integer"},
                     {"s", false, 7, ""},
                     {"aB", false, 1, ""},
                     {"b!", true, 0, "x"},
                     {"k", false, 2, ""},
                     {"", false, 3, ""},
                     {"", true, 0, std::string(70, 'y')}});
    for (const auto &sets : cases) {
        Builder b(1 << 16);
        std::string json = "{";
        for (const Set &set : sets) {
            ASSERT_EQ(set.is_string ? b.set_str(set.key, set.s) : b.set_i64(set.key, set.i), 0);
            // The text is built in step with the builder, in the same order. Names and strings
            // here need no escaping, so plain joining gives valid JSON; a size above 1 means a
            // member is already there.
            json += (json.size() > 1 ? ",\"" : "\"") + set.key + "\":" +
                    (set.is_string ? "\"" + set.s + "\"" : std::to_string(set.i));
        }
        // Compares the documents byte for byte, so a different node layout fails even if both
        // would render the same.
        EXPECT_EQ(from_json(json + "}"), b.doc()) << json;
    }
    Builder arr(1 << 16, true);
    std::string json = "[";
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(arr.append_null(), 0);
        json += i ? ",null" : "null";
    }
    EXPECT_EQ(from_json(json + "]"), arr.doc());
}

TEST(Lite3JsonDec, NestingIsLimitedTo32Levels) {
    // Two levels give [[]] for arrays and {"k":{"k":1}} for objects; the innermost object needs a
    // value, the innermost array doesn't.
    auto nested = [](int levels, bool objects) {
        std::string s;
        for (int i = 0; i < levels; i++) s += objects ? "{\"k\":" : "[";
        s += objects ? "1" : "";
        for (int i = 0; i < levels; i++) s += objects ? "}" : "]";
        return s;
    };
    for (bool objects : {false, true}) {
        // The 64 KiB buffer leaves room to spare, so the refusal at 33 levels comes from the
        // depth.
        EXPECT_EQ(dec_errno(nested(32, objects), 1 << 16), 0);
        EXPECT_EQ(dec_errno(nested(33, objects), 1 << 16), EINVAL);
    }
    EXPECT_EQ(to_json(from_json(nested(32, false), 1 << 16)), nested(32, false));
}

TEST(Lite3JsonDec, MembersAndElementsRoundTrip) {
    const std::string texts[] = {
        R"({"b":true,"n":null,"f":false,"s":"t\"x","arr":[1,-2,3.5,"x",[],{}],"o":{"p":{"q":[null]}}})",
        R"([{"a":1},{"a":2},[[]],"end"])",
    };
    for (const std::string &json : texts) {
        Bytes doc = from_json(json);
        std::string once = to_json(doc);
        // Members come back in hash order, so compare two conversions instead of the text.
        EXPECT_EQ(to_json(from_json(once)), once);
    }
    // Many members, enough for splits below the top node.
    std::string json = "{";
    for (int i = 0; i < 300; i++) json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    Bytes doc = from_json(json + "}");
    for (int i = 0; i < 300; i++) {
        std::string key = "k" + std::to_string(i);
        const uint8_t *v;
        // Looks up each name on its own, so a member misplaced by a split shows up even if a walk
        // would still find it.
        ASSERT_EQ(lite3_get_impl(doc.data(), doc.size(), 0, key.c_str(), hk(key), &v), 0) << key;
        EXPECT_EQ(i64_at(v), i);
    }
}

}  // namespace
}  // namespace qrl::lite3_test
