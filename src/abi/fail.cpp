#include "abi/fail.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace quorlane::abi {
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

// Length of the valid UTF-8 sequence starting at s[i], or 0 with `skip` set to the length of
// the maximal invalid prefix that one replacement character stands for.
size_t utf8_sequence(std::string_view s, size_t i, size_t* skip) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *skip = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
  }
  if (k == need) return need;
  *skip = k;
  return 0;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t skip = 0;
    size_t n = utf8_sequence(bytes, i, &skip);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += skip;
    }
  }
  return out;
}

int32_t fail(qrln_error** out_err, Error err) {
  if (out_err == nullptr) return -1;
  auto* rec = static_cast<qrln_error*>(std::calloc(1, sizeof(qrln_error)));
  if (rec == nullptr) std::abort();
  rec->code = static_cast<int32_t>(err.kind()) + 1;
  rec->message = c_copy(err.message() ? std::string_view(*err.message()) : std::string_view());
  rec->path = err.path() ? c_copy(to_utf8_lossy(*err.path())) : nullptr;
  rec->has_seq = err.seq().has_value();
  rec->seq = err.seq().value_or(0);
  rec->has_offset = err.offset().has_value();
  rec->offset = err.offset().value_or(0);
  *out_err = rec;
  return -1;
}

}  // namespace quorlane::abi
