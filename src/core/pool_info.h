// A snapshot of what a pool holds and how it is laid out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qrl {

struct PoolInfo {
  std::string path;  // as given when the pool was opened
  uint64_t file_size = 0;
  uint64_t index_offset = 0;
  uint32_t index_capacity = 0;
  uint64_t index_size_bytes = 0;
  uint64_t ring_offset = 0;
  uint64_t ring_size = 0;
  std::optional<uint64_t> oldest_seq;  // absent for an empty pool
  std::optional<uint64_t> newest_seq;  // absent for an empty pool
  uint64_t message_count = 0;
  uint64_t bytes_used = 0;
  uint64_t bytes_free = 0;
  uint64_t utilization_bp = 0;  // ten-thousandths of the ring
  std::optional<std::string> oldest_time;
  std::optional<std::string> newest_time;
  std::optional<uint64_t> oldest_age_ms;
  std::optional<uint64_t> newest_age_ms;
};

// RFC 3339 text in UTC ("Z"), with a fraction of one to nine digits only when not zero.
std::optional<std::string> format_timestamp_ns(uint64_t ns);

}  // namespace qrl
