// The one failure record of the library: a kind, a fixed message and what the failing
// operation knew (path, sequence number, cause). Moved, never copied.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qrl {

// Values are fixed: the C interface reports them as kind + 1.
enum class ErrorKind : uint8_t {
  Internal = 0,
  Usage = 1,
  NotFound = 2,
  AlreadyExists = 3,  // part of the vocabulary; never reported
  Busy = 4,
  Permission = 5,
  Corrupt = 6,
  Io = 7,
};

// The kind of failure an operating-system error code stands for, the same everywhere: a missing
// file is NotFound, a refused access (EACCES, and EPERM from file systems and flock) Permission,
// anything else Io.
inline ErrorKind error_kind_of_errno(int code) {
  if (code == ENOENT) return ErrorKind::NotFound;
  if (code == EACCES || code == EPERM) return ErrorKind::Permission;
  return ErrorKind::Io;
}

// A lower-level failure kept for diagnostics; never rendered by the library.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
};

// An operating-system error code (errno).
class OsErrorCause final : public ErrorCause {
 public:
  explicit OsErrorCause(int code) : code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One pointer wide, so that a successful result costs nothing; the fields live on the
// heap only once something failed.
class [[nodiscard]] Error {
 public:
  static Error make(ErrorKind kind);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() = default;

  Error with_message(std::string_view text) &&;
  Error with_hint(std::string_view text) &&;
  Error with_path(std::string_view path_bytes) &&;
  Error with_seq(uint64_t seq) &&;
  Error with_offset(uint64_t offset) &&;
  Error with_source(std::unique_ptr<ErrorCause> cause) &&;
  template <class Cause>
  Error with_source(Cause cause) && {
    return std::move(*this).with_source(std::unique_ptr<ErrorCause>(new Cause(std::move(cause))));
  }

  ErrorKind kind() const { return rep_->kind; }
  const std::optional<std::string>& message() const { return rep_->message; }
  const std::optional<std::string>& hint() const { return rep_->hint; }
  const std::optional<std::string>& path() const { return rep_->path; }
  std::optional<uint64_t> seq() const { return rep_->seq; }
  std::optional<uint64_t> offset() const { return rep_->offset; }
  const ErrorCause* source() const { return rep_->source.get(); }

 private:
  struct Rep {
    ErrorKind kind;
    std::optional<std::string> message;
    std::optional<std::string> hint;
    std::optional<std::string> path;  // the operating system's bytes, not necessarily UTF-8
    std::optional<uint64_t> seq;
    std::optional<uint64_t> offset;
    std::unique_ptr<ErrorCause> source;
  };
  explicit Error(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
  std::unique_ptr<Rep> rep_;
};

// Shorthand for the common origin: a kind with its fixed message.
inline Error make_error(ErrorKind kind, std::string_view message) {
  return Error::make(kind).with_message(message);
}

}  // namespace qrl
