// JSON text read with yyjson, where the command reads other programs' JSON lines.
#pragma once

#include <yyjson.h>

#include <memory>
#include <string>

namespace qrl::cli {

using JsonDocPtr = std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)>;

inline JsonDocPtr parse_json(const std::string& text, yyjson_read_flag flags = 0) {
  return JsonDocPtr(yyjson_read(text.data(), text.size(), flags), yyjson_doc_free);
}

}  // namespace qrl::cli
