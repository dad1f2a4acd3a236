// The JSON value of message data: null, boolean, number (u64, i64 for negatives only, or
// finite double), string, array, or object with members kept sorted by name.
#pragma once

#include <concepts>
#include <new>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrl {

class JsonValue;

// The order of member names: their bytes compared as unsigned. Names are short, so a plain
// loop beats a call to memcmp.
inline bool json_name_less(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}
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
  // Takes members that are already in ascending byte order of their names, each name once
  // (a reader that ordered them itself); only debug builds check it.
  static JsonObject from_sorted_members(std::vector<JsonMember> members);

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
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  JsonValue() noexcept {}
  JsonValue(std::nullptr_t) noexcept {}  // NOLINT: null converts implicitly
  explicit JsonValue(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  // Integers keep the model's one form per value: non-negative ones are always u64.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  explicit JsonValue(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        set_i64(static_cast<int64_t>(n));
        return;
      }
    }
    set_u64(static_cast<uint64_t>(n));
  }
  explicit JsonValue(double d) noexcept : kind_(Kind::F64) { u_.d = d; }
  explicit JsonValue(std::string s) : kind_(Kind::String) { new (&u_.s) std::string(std::move(s)); }
  explicit JsonValue(std::string_view s) : kind_(Kind::String) { new (&u_.s) std::string(s); }
  explicit JsonValue(const char* s) : kind_(Kind::String) { new (&u_.s) std::string(s); }
  JsonValue(JsonArray a) noexcept : kind_(Kind::Array) { new (&u_.a) JsonArray(std::move(a)); }    // NOLINT
  JsonValue(JsonObject o) noexcept : kind_(Kind::Object) { new (&u_.o) JsonObject(std::move(o)); }  // NOLINT

  JsonValue(const JsonValue& other) { copy_from(other); }
  JsonValue(JsonValue&& other) noexcept { move_from(other); }  // leaves the other null
  JsonValue& operator=(const JsonValue& other) {
    if (this != &other) {
      JsonValue copy(other);  // the other may live inside this value
      reset();
      move_from(copy);
    }
    return *this;
  }
  JsonValue& operator=(JsonValue&& other) noexcept {
    if (this != &other) {
      JsonValue moved(std::move(other));  // the other may live inside this value
      reset();
      move_from(moved);
    }
    return *this;
  }
  ~JsonValue() { reset(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Checked access: the value must be of that kind (std::bad_variant_access otherwise).
  bool as_bool() const { return check(Kind::Bool).u_.b; }
  uint64_t as_u64() const { return check(Kind::U64).u_.u; }
  int64_t as_i64() const { return check(Kind::I64).u_.i; }
  double as_f64() const { return check(Kind::F64).u_.d; }
  const std::string& as_string() const { return check(Kind::String).u_.s; }
  const JsonArray& as_array() const { return check(Kind::Array).u_.a; }
  JsonArray& as_array() { return const_cast<JsonValue&>(check(Kind::Array)).u_.a; }
  const JsonObject& as_object() const { return check(Kind::Object).u_.o; }
  JsonObject& as_object() { return const_cast<JsonValue&>(check(Kind::Object)).u_.o; }

  // Turn this value into an empty container or string and return it, for filling in place.
  std::string& make_string() {
    reset();
    kind_ = Kind::String;
    return *new (&u_.s) std::string();
  }
  JsonArray& make_array() {
    reset();
    kind_ = Kind::Array;
    return *new (&u_.a) JsonArray();
  }
  JsonObject& make_object() {
    reset();
    kind_ = Kind::Object;
    return *new (&u_.o) JsonObject();
  }
  // Set a scalar in place; set_i64 is for negative values only, as the model has it.
  void set_bool(bool b) {
    reset();
    kind_ = Kind::Bool;
    u_.b = b;
  }
  void set_u64(uint64_t n) {
    reset();
    kind_ = Kind::U64;
    u_.u = n;
  }
  void set_i64(int64_t n) {
    reset();
    kind_ = Kind::I64;
    u_.i = n;
  }
  void set_f64(double d) {
    reset();
    kind_ = Kind::F64;
    u_.d = d;
  }

  // Null when the value is of another kind.
  const std::string* if_string() const { return kind_ == Kind::String ? &u_.s : nullptr; }
  const JsonArray* if_array() const { return kind_ == Kind::Array ? &u_.a : nullptr; }
  const JsonObject* if_object() const { return kind_ == Kind::Object ? &u_.o : nullptr; }

  // Structural equality; numbers compare by kind and value (so 1 and 1.0 differ).
  bool operator==(const JsonValue& other) const;

 private:
  // Scalars need no destruction; strings and containers do.
  bool owns() const { return kind_ >= Kind::String; }
  void reset() noexcept {
    if (owns()) destroy();
    kind_ = Kind::Null;
  }
  void destroy() noexcept;
  void copy_scalar(const JsonValue& other) noexcept;
  void copy_from(const JsonValue& other);
  void move_from(JsonValue& other) noexcept;  // this holds nothing on entry; the other ends null
  const JsonValue& check(Kind k) const {
    if (kind_ != k) throw_wrong_kind();
    return *this;
  }
  [[noreturn]] static void throw_wrong_kind();

  union Storage {
    Storage() noexcept : u(0) {}
    ~Storage() {}
    bool b;
    uint64_t u;
    int64_t i;
    double d;
    std::string s;
    JsonArray a;
    JsonObject o;
  } u_;
  Kind kind_ = Kind::Null;
};

inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline const std::vector<JsonMember>& JsonObject::members() const { return members_; }
inline void JsonObject::reserve(size_t n) { members_.reserve(n); }

}  // namespace qrl
