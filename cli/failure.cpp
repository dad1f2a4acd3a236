/*
 * Turns error codes and errno values into the words of the one-line error report, where an empty
 * message gives way to a phrase for its kind and line breaks in a message or path cannot split the
 * line.
 */
#include "failure.h"

#include "abi/error_code.h"

namespace qrl::cli {
namespace {

const char* kind_phrase(int32_t code) {
  switch (code) {
    case QRLN_ERR_INTERNAL: return "internal error";
    case QRLN_ERR_USAGE: return "invalid request";
    case QRLN_ERR_NOT_FOUND: return "not found";
    case QRLN_ERR_ALREADY_EXISTS: return "already exists";
    case QRLN_ERR_BUSY: return "busy";
    case QRLN_ERR_PERMISSION: return "permission denied";
    case QRLN_ERR_CORRUPT: return "damaged pool data";
    case QRLN_ERR_IO: return "input/output error";
  }
  return "error";
}

// Keeps the report on one line whatever the text holds.
std::string one_line(std::string text) {
  // Each character is replaced on its own, so "\r\n" becomes two spaces.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

const char* kind_name(int32_t code) { return qrln_error_kind_name(code); }

std::string error_line(int32_t code, const std::string& message,
                       const std::optional<std::string>& path) {
  // With QRLN_ERR_NOT_FOUND, no message and path /p the result is "quorlane: not found (kind
  // NotFound, path /p)".
  std::string line = "quorlane: ";
  line += message.empty() ? kind_phrase(code) : message;
  line += " (kind ";
  line += kind_name(code);
  if (path) {
    line += ", path ";
    line += *path;
  }
  line += ")";
  return one_line(std::move(line));
}

int32_t errno_code(int err) { return abi::error_code(error_kind_of_errno(err)); }

}  // namespace qrl::cli
