// Helpers shared by the storage engine tests: a scratch directory and raw access to pool files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/pool.h"
#include "support/temp_dir.h"

namespace qrl::testing {

using TempDir = qrl::test_support::TempDir;

Pool create_pool(const std::string& path, uint64_t file_size,
                 std::optional<uint32_t> index_capacity = std::nullopt);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, std::span<const uint8_t> bytes);

// Little-endian field access on raw bytes (a file image or a writable view of a mapping).
uint64_t get_u64(std::span<const uint8_t> bytes, size_t off);
uint32_t get_u32(std::span<const uint8_t> bytes, size_t off);
void put_u64(std::span<uint8_t> bytes, size_t off, uint64_t v);
void put_u32(std::span<uint8_t> bytes, size_t off, uint32_t v);

// The mapping of a pool, writable, for tests that damage or inspect it in place.
std::span<uint8_t> writable(const Pool& pool);

// A payload whose content is derived from (seq-like) value v and length n, and its check.
std::vector<uint8_t> patterned_payload(uint64_t v, size_t n);
bool payload_matches(uint64_t v, std::span<const uint8_t> bytes);

Result<uint64_t> append(Pool& pool, std::span<const uint8_t> payload, uint64_t ts = 0);
Result<uint64_t> append(Pool& pool, size_t n, uint64_t ts = 0);

}  // namespace qrl::testing
