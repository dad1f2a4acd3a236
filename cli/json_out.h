// Building the JSON objects of --json output (yyjson underneath).
#pragma once

#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qrl::cli {

class JsonObject;

// Owns the document; objects made from it live as long as it does.
class JsonDoc {
 public:
  JsonDoc() : doc_(yyjson_mut_doc_new(nullptr)) {}
  ~JsonDoc() { yyjson_mut_doc_free(doc_); }
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;

  JsonObject object();
  yyjson_mut_val* array() { return yyjson_mut_arr(doc_); }
  yyjson_mut_doc* raw() { return doc_; }
  // Compact text of `root`.
  std::string text(const JsonObject& root);

 private:
  yyjson_mut_doc* doc_;
};

// A handle of two borrowed pointers: copies refer to the same JSON object, and none may be used
// once the JsonDoc is gone. The adders return the handle itself so that calls can be chained.
class JsonObject {
 public:
  JsonObject(yyjson_mut_doc* doc, yyjson_mut_val* val) : doc_(doc), val_(val) {}

  // The value is copied into the document, so a temporary will do. The key is kept as a pointer,
  // here and in the other adders, so it must live as long as the document; string literals do.
  JsonObject& str(const char* key, std::string_view value) {
    yyjson_mut_obj_add_strncpy(doc_, val_, key, value.data(), value.size());
    return *this;
  }
  JsonObject& u64(const char* key, uint64_t value) {
    yyjson_mut_obj_add_uint(doc_, val_, key, value);
    return *this;
  }
  JsonObject& boolean(const char* key, bool value) {
    yyjson_mut_obj_add_bool(doc_, val_, key, value);
    return *this;
  }
  JsonObject& null(const char* key) {
    yyjson_mut_obj_add_null(doc_, val_, key);
    return *this;
  }
  // An absent value becomes a null member, so the key is there either way.
  JsonObject& opt_u64(const char* key, const std::optional<uint64_t>& value) {
    return value ? u64(key, *value) : null(key);
  }
  JsonObject& opt_str(const char* key, const std::optional<std::string>& value) {
    return value ? str(key, *value) : null(key);
  }
  // The value must come from the same document and go into one container only, as yyjson links it
  // in place.
  JsonObject& val(const char* key, yyjson_mut_val* value) {
    yyjson_mut_obj_add_val(doc_, val_, key, value);
    return *this;
  }
  JsonObject& obj(const char* key, const JsonObject& value) { return val(key, value.raw()); }

  yyjson_mut_val* raw() const { return val_; }

 private:
  yyjson_mut_doc* doc_;
  yyjson_mut_val* val_;
};

inline JsonObject JsonDoc::object() { return JsonObject(doc_, yyjson_mut_obj(doc_)); }

inline std::string JsonDoc::text(const JsonObject& root) {
  yyjson_mut_doc_set_root(doc_, root.raw());
  size_t len = 0;
  // yyjson allocates this text with malloc, hence the free below; a failed write yields null.
  char* out = yyjson_mut_write(doc_, 0, &len);
  std::string text = out != nullptr ? std::string(out, len) : std::string("null");
  free(out);
  return text;
}

}  // namespace qrl::cli
