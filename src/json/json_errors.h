// The causes that the JSON and UTF-8 code reports: malformed JSON text and invalid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qrl {

// A failure of a JSON reader or writer, with the byte position where known.
class JsonErrorCause final : public ErrorCause {
 public:
  JsonErrorCause(std::string what, size_t position) : what_(std::move(what)), position_(position) {}
  const std::string& what() const { return what_; }
  size_t position() const { return position_; }

 private:
  std::string what_;
  size_t position_;
};

// Owned bytes that are not valid UTF-8 (kept, as a converting caller would want them back).
class Utf8BufferErrorCause final : public ErrorCause {
 public:
  Utf8BufferErrorCause(std::vector<uint8_t> bytes, size_t valid_up_to)
      : bytes_(std::move(bytes)), valid_up_to_(valid_up_to) {}
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t valid_up_to() const { return valid_up_to_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t valid_up_to_;
};

// Borrowed bytes that are not valid UTF-8.
class Utf8ErrorCause final : public ErrorCause {
 public:
  explicit Utf8ErrorCause(size_t valid_up_to) : valid_up_to_(valid_up_to) {}
  size_t valid_up_to() const { return valid_up_to_; }

 private:
  size_t valid_up_to_;
};

}  // namespace qrl
