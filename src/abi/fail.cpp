#include "abi/fail.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "abi/error_code.h"
#include "json/utf8.h"

namespace qrl::abi {
namespace {

// A NUL-terminated malloc'd copy, or NULL when the text holds a NUL byte (a C string could
// not carry it faithfully).
char* c_copy(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace


int32_t fail(qrln_error** out_err, Error err) {
  if (out_err == nullptr) return -1;
  auto* rec = static_cast<qrln_error*>(std::calloc(1, sizeof(qrln_error)));
  if (rec == nullptr) std::abort();
  rec->code = error_code(err.kind());
  rec->message = c_copy(err.message() ? std::string_view(*err.message()) : std::string_view());
  rec->path = err.path() ? c_copy(qrl::to_utf8_lossy(*err.path())) : nullptr;
  rec->has_seq = err.seq().has_value();
  rec->seq = err.seq().value_or(0);
  rec->has_offset = err.offset().has_value();
  rec->offset = err.offset().value_or(0);
  *out_err = rec;
  return -1;
}

}  // namespace qrl::abi
