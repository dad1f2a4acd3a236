// The read-only health check of one pool file: the doctor's checks, which the command only
// prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qrl {

// Why the pool could not be examined at all.
struct DoctorFailure {
  ErrorKind kind;
  std::string message;              // may be empty for some I/O failures
  std::optional<std::string> path;  // UTF-8 form, when the failure names one
};

struct DoctorProblem {
  std::string check;    // "recovery", "ring", "index", "messages" or "consumers"
  std::string message;  // plain words
  std::optional<uint64_t> ring_offset;
  std::optional<uint64_t> seq;
  std::optional<uint64_t> slot;
};

struct DoctorReport {
  std::string path;  // UTF-8 form

  // Opening: the file and the header checks. When these fail nothing else is examined.
  std::optional<DoctorFailure> open_failure;
  bool version_unsupported = false;

  // Set when the check ran without the append lock, saying why.
  std::optional<std::string> lock_note;
  // Who can reach the file (filled by the command, not by the check).
  std::vector<std::string> warnings;

  // What an unfinished append left, when it left anything (also listed as a problem).
  std::optional<std::string> recovery;

  // The header, when it opened.
  uint64_t file_size = 0;
  uint32_t index_capacity = 0;
  uint64_t ring_size = 0;
  uint64_t oldest_seq = 0;  // 0: empty
  uint64_t newest_seq = 0;
  uint64_t live_count = 0;  // what the header counts

  // The walk from the tail.
  uint64_t frames_walked = 0;  // committed frames found in order
  bool walk_complete = false;  // reached the head after the newest frame

  // The index slots that name live frames, and how many of them point at them.
  uint64_t index_live_slots = 0;
  uint64_t index_good_slots = 0;

  // Payloads of the walked frames that decode as messages.
  uint64_t messages_decoded = 0;

  std::vector<DoctorProblem> problems;

  bool opened() const { return !open_failure.has_value(); }
  bool healthy() const { return opened() && problems.empty(); }
};

// Examines the file at `path` without changing it. When its user can write the pool, it
// holds a shared append lock while it runs (waiting at most 2 s for it), so that appends wait
// and the walk sees one state; otherwise, or when another process keeps the lock, it reads
// without the lock and trusts a walk across which the header held still (lock_note says so).
DoctorReport run_doctor(const std::string& path);

}  // namespace qrl
