/*
 * Holds lite3 documents in byte vectors so tests can build, render and patch them. JSON input is
 * converted in a zero-filled buffer that is then cut to the length used. Builder keeps its buffer
 * at full capacity and tracks the used part in len; its setters have lite3_set_impl make room and
 * then write the type byte and payload at the returned place.
 */
#include "lite3/lite3_support.h"

#include <gtest/gtest.h>

namespace qrl::lite3_test {

Bytes from_json(const std::string &json, size_t bufsz) {
    Bytes buf(bufsz, 0);
    size_t len = 0;
    int r = lite3_json_dec(buf.data(), &len, bufsz, json.data(), json.size());
    EXPECT_EQ(r, 0) << "errno " << errno << " for " << json.substr(0, 80);
    buf.resize(r == 0 ? len : 0);
    return buf;
}

std::string to_json(const uint8_t *buf, size_t buflen, size_t ofs, bool pretty) {
    size_t n = 0;
    errno = 0;
    char *text = pretty ? lite3_json_enc_pretty(buf, buflen, ofs, &n)
                        : lite3_json_enc(buf, buflen, ofs, &n);
    if (!text) return "<errno " + std::to_string(errno) + ">";
    std::string s(text, n);
    quorlane_lite3_free(text);
    return s;
}

std::string to_json(const Bytes &doc, size_t ofs, bool pretty) {
    return to_json(doc.data(), doc.size(), ofs, pretty);
}

uint32_t u32_at(const Bytes &b, size_t ofs) {
    return static_cast<uint32_t>(b.at(ofs)) | static_cast<uint32_t>(b.at(ofs + 1)) << 8 |
           static_cast<uint32_t>(b.at(ofs + 2)) << 16 | static_cast<uint32_t>(b.at(ofs + 3)) << 24;
}

void put_u32(Bytes &b, size_t ofs, uint32_t v) {
    for (int i = 0; i < 4; i++) b.at(ofs + i) = static_cast<uint8_t>(v >> (8 * i));
}

Builder::Builder(size_t bufsz, bool array) : buf(bufsz, 0) {
    int r = array ? lite3_init_arr(buf.data(), &len, bufsz) : lite3_init_obj(buf.data(), &len, bufsz);
    EXPECT_EQ(r, 0);
}

int Builder::set_i64(const std::string &key, int64_t v, size_t ofs) {
    uint8_t *p;
    // The length passed leaves out the type byte: 8 here, though nine bytes are written.
    if (lite3_set_impl(buf.data(), &len, ofs, buf.size(), key.c_str(), hk(key), 8, &p) < 0)
        return -1;
    p[0] = LITE3_TYPE_I64;
    for (int i = 0; i < 8; i++) p[1 + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    return 0;
}

int Builder::set_str(const std::string &key, const std::string &s, size_t ofs) {
    uint8_t *p;
    if (lite3_set_impl(buf.data(), &len, ofs, buf.size(), key.c_str(), hk(key), s.size() + 5, &p) <
        0)
        return -1;
    p[0] = LITE3_TYPE_STRING;
    // The stored size counts the closing NUL, so "ab" stores 3 and takes eight bytes in all, type
    // byte included.
    uint32_t size = static_cast<uint32_t>(s.size() + 1);
    std::memcpy(p + 1, &size, 4);
    std::memcpy(p + 5, s.data(), s.size());
    p[5 + s.size()] = 0;
    return 0;
}

int Builder::append_null(size_t ofs) {
    uint8_t *p;
    // The count sits above the word's low six bits (0x41 gives 1). Used as an index it is one past
    // the last element, so the set appends.
    uint32_t count = u32_at(buf, ofs + LITE3_NODE_COUNTS) >> 6;
    if (lite3_set_impl(buf.data(), &len, ofs, buf.size(), nullptr, count, 0, &p) < 0) return -1;
    p[0] = LITE3_TYPE_NULL;
    return 0;
}

}  // namespace qrl::lite3_test
