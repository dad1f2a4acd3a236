// The data filter over any input: the bytes up to the first newline are compiled as an
// expression, the rest is tested as a stored document and as a message's JSON text. A bad
// expression, document or text must fail cleanly, never read outside its bytes or hang.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msg/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view expression = input.substr(0, newline);
  const std::vector<std::string_view> expressions{expression};
  qrl::Result<qrl::Filter> filter = qrl::Filter::compile(expressions);
  if (!filter.ok() || newline == std::string_view::npos) return 0;
  // Copies of exactly the rest's size, so that any read past it is caught.
  const std::vector<uint8_t> document(data + newline + 1, data + size);
  (void)filter->matches_document(document);
  const std::string text(input.substr(newline + 1));
  (void)filter->matches_message_json(text);
  return 0;
}
