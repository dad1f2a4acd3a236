/*
 * Builds a failure record by chaining: make allocates the one heap record, and each later step
 * fills a field in it and moves the same pointer on. The steps need an rvalue, so a named Error
 * goes through std::move and is assigned back.
 */
#include "core/error.h"

#include <cstring>

namespace qrl {

Error Error::make(ErrorKind kind) {
  auto rep = std::make_unique<Rep>();
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::with_message(std::string_view text) && {
  rep_->message.emplace(text);
  return std::move(*this);
}

Error Error::with_hint(std::string_view text) && {
  rep_->hint.emplace(text);
  return std::move(*this);
}

Error Error::with_path(std::string_view path_bytes) && {
  rep_->path.emplace(path_bytes);
  return std::move(*this);
}

Error Error::with_seq(uint64_t seq) && {
  rep_->seq = seq;
  return std::move(*this);
}

Error Error::with_offset(uint64_t offset) && {
  rep_->offset = offset;
  return std::move(*this);
}

Error Error::with_source(std::unique_ptr<ErrorCause> cause) && {
  rep_->source = std::move(cause);
  return std::move(*this);
}

}  // namespace qrl
