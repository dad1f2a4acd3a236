/*
 * Implements the helpers the storage tests use to make pools, edit their bytes and append
 * recognisable messages. Tests either rewrite a file image through read_file, put_u64 and
 * write_file, or change a live mapping through writable. The integer helpers do no bounds checks,
 * so the offset plus the field width must lie inside the span.
 */
#include "core/pool_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>


namespace qrl::testing {

Pool create_pool(const std::string& path, uint64_t file_size, std::optional<uint32_t> index_capacity) {
  auto pool = Pool::create(path, PoolOptions{file_size, index_capacity});
  // Throws because the gtest ASSERT macros need a function returning void; gtest reports the
  // exception as a failure of the running test.
  if (!pool.ok()) throw std::runtime_error("create failed: " + pool.error().message().value_or(""));
  return std::move(pool).value();
}

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint64_t get_u64(std::span<const uint8_t> b, size_t off) {
  uint64_t v = 0;
  // Starts at the highest byte, so the result does not depend on the host's byte order or on
  // alignment: bytes 01 02 followed by zeros give 0x0201 = 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + static_cast<size_t>(i)];
  return v;
}

uint32_t get_u32(std::span<const uint8_t> b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[off + static_cast<size_t>(i)];
  return v;
}

void put_u64(std::span<uint8_t> b, size_t off, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Casts away const, so it is valid only while the pool keeps its mapping and only if that mapping
// is writable. Changes bypass the pool's own code and are visible to it at once.
std::span<uint8_t> writable(const Pool& pool) {
  auto bytes = pool.mapped_bytes();
  return {const_cast<uint8_t*>(bytes.data()), bytes.size()};
}

// 8 bytes of v, then bytes that depend on v and position, then a 1-byte sum of the rest.
std::vector<uint8_t> patterned_payload(uint64_t v, size_t n) {
  std::vector<uint8_t> out(n);
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : static_cast<uint8_t>(v * 131 + i * 7);
    // The sum replaces the last byte only when n exceeds 8, so short payloads hold just the low
    // bytes of v. For v = 1 and n = 10, byte 8 is 131 + 56 = 187 and byte 9 is 1 + 187 = 188.
    if (i + 1 == n && n > 8) b = sum;
    out[i] = b;
    sum = static_cast<uint8_t>(sum + b);
  }
  return out;
}

// The length comes from bytes itself, so a payload cut to 8 bytes or fewer still matches; check
// the size separately where it matters.
bool payload_matches(uint64_t v, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> want = patterned_payload(v, bytes.size());
  return std::memcmp(want.data(), bytes.data(), bytes.size()) == 0;
}

Result<uint64_t> append(Pool& pool, std::span<const uint8_t> payload, uint64_t ts) {
  return pool.append_with_options(payload, AppendOptions{ts, Durability::Fast});
}

Result<uint64_t> append(Pool& pool, size_t n, uint64_t ts) {
  // Seeds the content with the number the message is expected to get, so a reader can check it
  // with payload_matches(seq, ...). This holds as long as the cached header is up to date.
  std::vector<uint8_t> payload = patterned_payload(pool.cached_header().newest_seq + 1, n);
  return append(pool, payload, ts);
}

}  // namespace qrl::testing
