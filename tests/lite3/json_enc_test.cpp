// lite3 containers to JSON text.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "lite3/lite3_support.h"

namespace qrl::lite3_test {
namespace {

TEST(Lite3JsonEnc, RendersDocuments) {
    struct Case {
        const char *json, *rendered;
    } cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {"{}", "{}"},
        {"[]", "[]"},
        {R"({"b":1,"aa":2})", R"({"b":1,"aa":2})"},
        {R"({"aa":2,"b":1})", R"({"b":1,"aa":2})"},
        {"[1.0,1,-0.5,true,false,null]", "[1.0,1,-0.5,true,false,null]"},
        {"[18446744073709551615]", "[18446744073709552000.0]"},
        {R"(["a\u0000b"])", R"(["a\u0000b"])"},
        {R"({"o":{"x":[1,{"y":"z"}]}})", R"({"o":{"x":[1,{"y":"z"}]}})"},
    };
    for (const Case &c : cases) EXPECT_EQ(to_json(from_json(c.json)), c.rendered) << c.json;
}

TEST(Lite3JsonEnc, PrettyUsesFourSpacesAndNoFinalNewline) {
    EXPECT_EQ(to_json(from_json(R"({"a":[1,2]})"), 0, true),
              "{\n    \"a\": [\n        1,\n        2\n    ]\n}");
    // An empty container stays on one line.
    EXPECT_EQ(to_json(from_json("[]"), 0, true), "[]");
}

TEST(Lite3JsonEnc, NestedContainersRenderByTheirOffset) {
    Bytes doc = from_json(R"({"data":{"x":[1,2]},"meta":{"tags":["a","b"]}})");
    size_t data = 0, meta = 0, tags = 0;
    ASSERT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, "data", &data), 0);
    ASSERT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, "meta", &meta), 0);
    // The lookup starts at meta, but the offset it returns counts from the start of the document,
    // so it can be handed to the renderer unchanged.
    ASSERT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), meta, "tags", &tags), 0);
    EXPECT_EQ(to_json(doc, data), R"({"x":[1,2]})");
    EXPECT_EQ(to_json(doc, tags), R"(["a","b"])");
    EXPECT_EQ(to_json(doc), R"({"data":{"x":[1,2]},"meta":{"tags":["a","b"]}})");
}

TEST(Lite3JsonEnc, RefusedOffsetsAndLengths) {
    Bytes doc = from_json("{\"s\":\"" + std::string(100, 's') + "\"}");
    size_t s = 0;
    ASSERT_EQ(quorlane_lite3_get_val_ofs(doc.data(), doc.size(), 0, "s", &s), 0);
    // The string begins at 96 + 1 + 2 = 99 and the document has 205 bytes, so a node would fit
    // there. The refusal below must then come from the type byte and not from lack of room.
    ASSERT_LE(s, doc.size() - 96);
    EXPECT_EQ(to_json(doc, s), "<errno " + std::to_string(EINVAL) + ">");  // a string, byte 5
    // One byte less than a node, while the offset itself is valid.
    EXPECT_EQ(to_json(doc.data(), 95, 0), "<errno " + std::to_string(EINVAL) + ">");
    // Leaves 95 bytes after the offset, again one too few for a node.
    EXPECT_EQ(to_json(doc, doc.size() - 95), "<errno " + std::to_string(EINVAL) + ">");
}

TEST(Lite3JsonEnc, BytesRenderAsBase64) {
    struct Case {
        std::string data, text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x00", "//4A"},
    };
    // The literal in the table ends at its zero byte when turned into a string, so the three bytes
    // are set again with an explicit length.
    cases[5].data = std::string("\xff\xfe\x00", 3);
    for (const Case &c : cases) {
        Builder b(1024, true);
        uint8_t *v;
        // The requested size is the length word plus the data; the type byte at v[0] is not
        // counted in it.
        ASSERT_EQ(lite3_set_impl(b.buf.data(), &b.len, 0, 1024, nullptr, 0, c.data.size() + 4, &v), 0);
        v[0] = LITE3_TYPE_BYTES;
        uint32_t n = static_cast<uint32_t>(c.data.size());
        std::memcpy(v + 1, &n, 4);
        std::memcpy(v + 5, c.data.data(), c.data.size());
        EXPECT_EQ(to_json(b.doc()), "[\"" + c.text + "\"]");
        size_t len = 0;
        // The encoder is also checked directly. It returns zero-terminated text that the caller
        // has to free, and a length without the terminator.
        char *text = nibble_base64(reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size(), &len);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(len, c.text.size());
        std::free(text);
    }
}

TEST(Lite3JsonEnc, WriterRefusalsAreEio) {
    // A NaN float, and a string that is not UTF-8, anywhere in the container.
    Builder nan(1024);
    // A valid member beside the bad one shows that one bad value refuses the whole container, with
    // no partial text.
    ASSERT_EQ(nan.set_i64("ok", 1), 0);
    size_t inner = 0;
    ASSERT_EQ(lite3_set_arr_impl(nan.buf.data(), &nan.len, 0, 1024, "in", hk("in"), &inner), 0);
    // JSON has no NaN. The offset of the inner array, filled in by the call before, says which
    // container to append to.
    ASSERT_EQ(lite3_arr_append_f64(nan.buf.data(), &nan.len, inner, 1024, std::nan("")), 0);
    EXPECT_EQ(to_json(nan.doc()), "<errno " + std::to_string(EIO) + ">");
    Builder utf(1024);
    // 0xC3 starts a two-byte UTF-8 character whose second byte is absent.
    ASSERT_EQ(utf.set_str("s", "\xc3"), 0);
    EXPECT_EQ(to_json(utf.doc()), "<errno " + std::to_string(EIO) + ">");
}

TEST(Lite3JsonEnc, NestingDeeperThan32IsRefused) {
    // Build 33 nested arrays directly; the conversion from JSON would refuse them.
    Builder b(1 << 14, true);
    size_t ofs = 0;
    // The root is the first level and the loop adds 32 more. The offset is both input and output,
    // so each new array goes inside the one made just before.
    for (int i = 1; i < 33; i++)
        ASSERT_EQ(lite3_arr_append_arr_impl(b.buf.data(), &b.len, ofs, b.buf.size(), &ofs), 0);
    EXPECT_EQ(to_json(b.doc()), "<errno " + std::to_string(EINVAL) + ">");
    // Rendered from one level down, the same tree is 32 deep and fine.
    size_t second = 0;
    // The type's output pointer may be null when just the success of the lookup matters.
    ASSERT_EQ(quorlane_lite3_arr_get_type(b.buf.data(), b.len, 0, 0, nullptr), 0);
    const uint8_t *v;
    ASSERT_EQ(lite3_get_impl(b.buf.data(), b.len, 0, nullptr, 0, &v), 0);
    // The lookup gives a pointer, while the renderer takes an offset from the start of the
    // document.
    second = static_cast<size_t>(v - b.buf.data());
    EXPECT_EQ(to_json(b.doc(), second), std::string(32, '[') + std::string(32, ']'));
}

TEST(Lite3JsonEnc, ArrayNodesInsideAnObjectBringNoNames) {
    std::string json = "{";
    for (int i = 0; i < 8; i++) json += (i ? ",\"" : "\"") + std::string(1, char('a' + i)) + "\":1";
    Bytes doc = from_json(json + "}");
    // Eight members exceed the seven a node holds, so the root has split; without a child the next
    // line would overwrite the root's own type.
    ASSERT_NE(u32_at(doc, 64), 0u);
    // The type is the node's first byte. Items of an array node carry no names, so the object
    // could not be written as valid JSON.
    doc[u32_at(doc, 64)] = LITE3_TYPE_ARRAY;  // the first child claims to be an array node
    EXPECT_EQ(to_json(doc), "<errno " + std::to_string(EINVAL) + ">");
}

TEST(Lite3JsonEnc, SharedNodesCannotMultiplyTheWork) {
    // Ten levels of one node each, every child offset pointing at the next level, every slot
    // at the same 1-byte null: a walk reaches 7 * 8^9 values from 961 bytes.
    Bytes doc(961, 0);
    for (uint32_t level = 0; level < 10; level++) {
        size_t node = 96 * level;
        doc[node] = 7;
        // The low six bits hold 7 on every level; the root adds 7 * 64, giving 455.
        put_u32(doc, node + 32, level == 0 ? (7 << 6) | 7 : 7);
        for (int s = 0; s < 7; s++) {
            put_u32(doc, node + 4 + 4 * s, s);
            // Offset 960 is the last byte, left at zero by the constructor: the null that all
            // slots share.
            put_u32(doc, node + 36 + 4 * s, 960);
        }
        // The last level keeps zero child offsets, which mean no child. The tree stays within ten
        // levels, so it is the amount of work that is refused, not the depth: the last level alone
        // would be reached for 939,524,096 values.
        if (level < 9)
            for (int c = 0; c < 8; c++) put_u32(doc, node + 64 + 4 * c, 96 * (level + 1));
    }
    EXPECT_EQ(to_json(doc), "<errno " + std::to_string(EBADMSG) + ">");
    // One level alone is a plain array of seven nulls.
    doc.resize(961);
    // Without its children the root is a leaf, and the same slots render normally.
    for (int c = 0; c < 8; c++) put_u32(doc, 64 + 4 * c, 0);
    EXPECT_EQ(to_json(doc), "[null,null,null,null,null,null,null]");
}

// Renders keep per-thread memory between calls; no call may see what an earlier one left,
// whether it was small, outgrew that memory, or failed half-way.
TEST(Lite3JsonEnc, RendersDoNotDependOnEarlierCallsOrOtherThreads) {
    // Produces n small objects with an integer, a string and a mixed array, so n alone sets how
    // long the text gets.
    auto records = [](int n) {
        std::string s = "{\"records\":[";
        for (int i = 0; i < n; i++)
            s += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"name\":\"r" +
                 std::to_string(i) + "\",\"v\":[" + std::to_string(i * 0.25) + ",true,null]}";
        return s + "]}";
    };
    // This document fails in the writer, the next one by its depth, so the renders that follow
    // start after two different kinds of failure.
    Builder nan(1024);
    ASSERT_EQ(nan.set_i64("ok", 1), 0);
    size_t inner = 0;
    ASSERT_EQ(lite3_set_arr_impl(nan.buf.data(), &nan.len, 0, 1024, "in", hk("in"), &inner), 0);
    ASSERT_EQ(lite3_arr_append_f64(nan.buf.data(), &nan.len, inner, 1024, std::nan("")), 0);
    Builder deep(1 << 14, true);
    size_t ofs = 0;
    for (int i = 1; i < 33; i++)
        ASSERT_EQ(lite3_arr_append_arr_impl(deep.buf.data(), &deep.len, ofs, deep.buf.size(), &ofs), 0);
    Builder bytes(1024, true);
    const uint8_t raw[] = {LITE3_TYPE_BYTES, 5, 0, 0, 0, 0xfb, 0xff, 0x00, 0x41, 0x42};
    uint8_t *v;
    // The size leaves out the type byte, hence sizeof raw - 1; the copy below then writes all ten
    // bytes from v on.
    ASSERT_EQ(lite3_set_impl(bytes.buf.data(), &bytes.len, 0, 1024, nullptr, 0, sizeof raw - 1, &v), 0);
    std::memcpy(v, raw, sizeof raw);
    const std::vector<Bytes> docs = {from_json(R"({"a":1})"), from_json(records(40)),
                                     from_json(records(3000), 1 << 22), nan.doc(), deep.doc(),
                                     bytes.doc(), from_json("[]")};
    // Each alone, on a thread of its own.
    std::vector<std::string> alone(docs.size()), alone_pretty(docs.size());
    // A new thread starts with fresh per-thread memory. Joining at once keeps the threads apart in
    // time, so these texts can serve as the reference for the mixed runs.
    for (size_t i = 0; i < docs.size(); i++)
        std::thread([&, i] {
            alone[i] = to_json(docs[i]);
            alone_pretty[i] = to_json(docs[i], 0, true);
        }).join();
    // Fixed texts anchor the reference, since comparing renders with each other would not notice
    // an error common to all of them. The indexes follow the order of docs.
    EXPECT_EQ(alone[0], R"({"a":1})");
    EXPECT_EQ(alone[3], "<errno " + std::to_string(EIO) + ">");
    EXPECT_EQ(alone[4], "<errno " + std::to_string(EINVAL) + ">");
    // The bytes fb ff 00 encode to +/8A, and 41 42 to QUI with one padding character.
    EXPECT_EQ(alone[5], R"(["+/8AQUI="])");
    // Names may come back in hash order, so the reference is checked by converting it again and
    // not against the source text.
    for (size_t i : {1, 2}) EXPECT_EQ(to_json(from_json(alone[i], 1 << 22)), alone[i]);
    // Then mixed on one thread and on several at once, in an order that puts every document
    // after every other.
    auto mixed = [&] {
        for (size_t round = 0; round < docs.size(); round++)
            for (size_t k = 0; k < docs.size(); k++) {
                // Each round steps through docs by round + 1, modulo 7: a step of 2 visits 0, 2,
                // 4, 6, 1, 3, 5. This reaches every document because 7 is prime; with 8 entries a
                // step of 2 would miss the odd ones. The last round has step 0 and repeats the
                // first document.
                size_t i = (k * (round + 1)) % docs.size();
                EXPECT_EQ(to_json(docs[i]), alone[i]) << i;
                EXPECT_EQ(to_json(docs[i], 0, true), alone_pretty[i]) << i;
            }
    };
    mixed();
    std::vector<std::thread> threads;
    // The threads share docs and the reference texts by reference and just read them, so they need
    // no lock; the joins below end them before those locals go away.
    for (int t = 0; t < 4; t++) threads.emplace_back(mixed);
    for (std::thread &t : threads) t.join();
}

}  // namespace
}  // namespace qrl::lite3_test
