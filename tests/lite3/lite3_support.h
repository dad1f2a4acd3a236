// Small helpers shared by the lite3 tests.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lite3/bridge.h"
#include "lite3/lite3.h"

namespace qrl::lite3_test {

using Bytes = std::vector<uint8_t>;

// Converts JSON text with a roomy, zero-filled buffer; fails the test on error.
Bytes from_json(const std::string &json, size_t bufsz = 1 << 20);

// Renders the container at ofs; returns "<errno N>" on failure.
std::string to_json(const Bytes &doc, size_t ofs = 0, bool pretty = false);
std::string to_json(const uint8_t *buf, size_t buflen, size_t ofs = 0, bool pretty = false);

uint32_t u32_at(const Bytes &b, size_t ofs);
void put_u32(Bytes &b, size_t ofs, uint32_t v);

inline uint64_t hk(const std::string &key) { return lite3_hashed_key(key.data(), key.size()); }

// A builder over a zero-filled buffer of fixed capacity.
struct Builder {
    Bytes buf;
    size_t len = 0;
    explicit Builder(size_t bufsz, bool array = false);
    int set_i64(const std::string &key, int64_t v, size_t ofs = 0);
    int set_str(const std::string &key, const std::string &s, size_t ofs = 0);
    int append_null(size_t ofs = 0);
    Bytes doc() const { return Bytes(buf.begin(), buf.begin() + static_cast<long>(len)); }
};

}  // namespace qrl::lite3_test
