// The JSON value of message data: null, boolean, number (u64, i64 for negatives only, or
// finite double), string, array, or object with members kept sorted by name.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorlane {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;

// Members in ascending byte order of their names, each name once. The order is what the
// writer emits, so it is kept on every insertion rather than sorted at write time.
class JsonObject {
 public:
  using const_iterator = std::vector<JsonMember>::const_iterator;

  JsonObject() = default;
  // Sorts by name; of two members with the same name the later one wins.
  static JsonObject from_members(std::vector<JsonMember> members);

  // Defined below JsonValue: they need the member type complete.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  const std::vector<JsonMember>& members() const;

  const JsonValue* find(std::string_view name) const;
  JsonValue* find(std::string_view name);
  // Replaces the value of an existing member, or inserts the member in order.
  JsonValue& insert_or_assign(std::string name, JsonValue value);
  // The value of member `name`, inserted as null when absent. Inserting names in ascending
  // order appends, so building an object in order costs no shifting.
  JsonValue& member(std::string name);
  void reserve(size_t n);
  bool erase(std::string_view name);

  bool operator==(const JsonObject& other) const;

 private:
  std::vector<JsonMember> members_;
};

class JsonValue {
 public:
  // Same order as the alternatives of the variant below.
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}  // NOLINT: null converts implicitly
  explicit JsonValue(bool b) : v_(b) {}
  // Integers keep the model's one form per value: non-negative ones are always u64.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  explicit JsonValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_.template emplace<int64_t>(static_cast<int64_t>(n));
        return;
      }
    }
    v_.template emplace<uint64_t>(static_cast<uint64_t>(n));
  }
  explicit JsonValue(double d) : v_(d) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(std::string_view s) : v_(std::string(s)) {}
  explicit JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}   // NOLINT
  JsonValue(JsonObject o) : v_(std::move(o)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Checked access: the value must be of that kind.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Turn this value into an empty container or string and return it, for filling in place.
  std::string& make_string() { return v_.emplace<std::string>(); }
  JsonArray& make_array() { return v_.emplace<JsonArray>(); }
  JsonObject& make_object() { return v_.emplace<JsonObject>(); }

  // Null when the value is of another kind.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const JsonArray* if_array() const { return std::get_if<JsonArray>(&v_); }
  const JsonObject* if_object() const { return std::get_if<JsonObject>(&v_); }

  // Structural equality; numbers compare by kind and value (so 1 and 1.0 differ).
  bool operator==(const JsonValue& other) const { return v_ == other.v_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> v_;
};

inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline const std::vector<JsonMember>& JsonObject::members() const { return members_; }
inline void JsonObject::reserve(size_t n) { members_.reserve(n); }

}  // namespace quorlane
