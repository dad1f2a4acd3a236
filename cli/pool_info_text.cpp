/*
 * Renders one PoolInfo in two forms. info_json keeps the raw numbers and passes possibly absent
 * values through the opt_ calls, while print_info writes aligned rows to standard output with
 * sizes, ages and shares made readable. Neither reads the pool, so both show the moment at which
 * the PoolInfo was filled.
 */
#include "pool_info_text.h"

#include <cstdio>
#include <string>

#include "text.h"

namespace qrl::cli {
namespace {

// Without a time the row shows "-", even if an age is present; without an age the time stands
// alone.
std::string time_line(const std::optional<std::string>& time, const std::optional<uint64_t>& age) {
  if (!time) return "-";
  std::string line = *time;
  if (age) line += " (" + human_age(*age) + " ago)";
  return line;
}

}  // namespace

JsonObject info_json(JsonDoc& doc, const PoolInfo& s) {
  JsonObject o = doc.object();
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so it is converted
  // with loss.
  o.str("path", to_utf8_lossy(s.path))
      .u64("file_size", s.file_size)
      .u64("index_offset", s.index_offset)
      .u64("index_capacity", s.index_capacity)
      .u64("index_size_bytes", s.index_size_bytes)
      .u64("ring_offset", s.ring_offset)
      .u64("ring_size", s.ring_size)
      .opt_u64("oldest_seq", s.oldest_seq)
      .opt_u64("newest_seq", s.newest_seq)
      .u64("message_count", s.message_count)
      .u64("bytes_used", s.bytes_used)
      .u64("bytes_free", s.bytes_free)
      .u64("utilization_bp", s.utilization_bp)
      .opt_str("oldest_time", s.oldest_time)
      .opt_str("newest_time", s.newest_time)
      .opt_u64("oldest_age_ms", s.oldest_age_ms)
      .opt_u64("newest_age_ms", s.newest_age_ms);
  return o;
}

void print_info(const PoolInfo& s) {
  // Labels are padded to ten columns; a longer one would push its value out of line.
  const auto row = [](const char* label, const std::string& value) {
    std::printf("%-10s %s\n", label, value.c_str());
  };
  row("path", to_utf8_lossy(s.path));
  row("file size", std::to_string(s.file_size) + " bytes (" + human_bytes(s.file_size) + ")");
  row("index", std::to_string(s.index_capacity) + " slots at offset " +
                   std::to_string(s.index_offset) + " (" + std::to_string(s.index_size_bytes) +
                   " bytes)");
  row("ring", std::to_string(s.ring_size) + " bytes at offset " + std::to_string(s.ring_offset));
  std::string messages = std::to_string(s.message_count);
  // The range needs both ends. Three messages from 5 to 7 print as "3 (seq 5 to 7)", and without
  // the ends the count stands alone.
  if (s.oldest_seq && s.newest_seq) {
    messages +=
        " (seq " + std::to_string(*s.oldest_seq) + " to " + std::to_string(*s.newest_seq) + ")";
  }
  row("messages", messages);
  row("used", std::to_string(s.bytes_used) + " bytes (" + percent_bp(s.utilization_bp) + "), " +
                  std::to_string(s.bytes_free) + " bytes free");
  row("oldest", time_line(s.oldest_time, s.oldest_age_ms));
  row("newest", time_line(s.newest_time, s.newest_age_ms));
}

}  // namespace qrl::cli
