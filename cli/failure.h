// A failure the command reports: one line on standard error and an exit status.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "quorlane.h"

namespace qrl::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class Failure : public std::exception {
 public:
  // `code` is a qrln_error code (QRLN_ERR_*); `path` is UTF-8.
  Failure(int32_t code, std::string message, std::optional<std::string> path = std::nullopt,
          int exit_status = kExitFailure)
      : code_(code),
        message_(std::move(message)),
        path_(std::move(path)),
        exit_status_(exit_status) {}

  // A mistake in the command line itself.
  static Failure usage(std::string message) {
    return Failure(QRLN_ERR_USAGE, std::move(message), std::nullopt, kExitUsage);
  }

  int32_t code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& path() const { return path_; }
  int exit_status() const { return exit_status_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The same failure with "context: " in front of its message.
  Failure within(const std::string& context) const {
    return Failure(code_, context + ": " + message_, path_, exit_status_);
  }

 private:
  int32_t code_;
  std::string message_;
  std::optional<std::string> path_;
  int exit_status_;
};

// The QRLN_ERR_* code of an errno value, by the library's one rule (error_kind_of_errno).
int32_t errno_code(int err);

// "NotFound" for QRLN_ERR_NOT_FOUND and so on.
const char* kind_name(int32_t code);

// "quorlane: <message> (kind <Kind>[, path <path>])": the one line an error gets. A message
// that is empty (some I/O failures carry none) is replaced by a phrase for its kind.
std::string error_line(int32_t code, const std::string& message,
                       const std::optional<std::string>& path);

}  // namespace qrl::cli
