/*
 * Keeps an object's members in one vector sorted by name, and manages by hand the lifetime of
 * whatever a JSON value's union holds. The two factory functions establish strictly ascending
 * names and member() preserves them; find, member and erase binary-search on that order. For
 * values, kind_ is the sole record of which union member is alive, so destruction, copy, move and
 * comparison all switch on it. Copy and move construct into storage that must hold nothing, which
 * is why assignment resets the target first.
 */
#include "json/json_value.h"

#include <algorithm>
#include <cassert>
#include <tuple>
#include <variant>

namespace qrl {

namespace {

// std::string compares chars as unsigned bytes, so this order agrees with json_name_less.
bool name_less(const JsonMember& a, const JsonMember& b) { return a.first < b.first; }

// Yields the first member not less than `name`, which may be a different name or the end, so
// callers must test both.
auto lower_bound_name(std::vector<JsonMember>& members, std::string_view name) {
  return std::lower_bound(members.begin(), members.end(), name,
                          [](const JsonMember& m, std::string_view n) { return m.first < n; });
}

}  // namespace

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
  JsonObject obj;
  if (!std::is_sorted(members.begin(), members.end(), name_less)) {
    // Objects are mostly small; insertion sort avoids stable_sort's scratch buffer. Both are
    // stable, which the later-wins rule below depends on.
    if (members.size() <= 16) {
      for (size_t i = 1; i < members.size(); ++i) {
        // The strict < stops at an equal name, so duplicates keep their input order.
        for (size_t j = i; j > 0 && members[j].first < members[j - 1].first; --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), name_less);
    }
  }
  // Collapse runs of equal names onto their last member.
  size_t out = 0;
  // For a=1, a=2, b=3: the second a overwrites the value in slot 0, b moves down to slot 1, and
  // out ends at 2, so the erase drops the leftover third slot.
  for (size_t i = 0; i < members.size(); ++i) {
    if (out > 0 && members[out - 1].first == members[i].first) {
      members[out - 1].second = std::move(members[i].second);
    } else {
      // Skips moving a member onto itself, which could lose its name.
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
  obj.members_ = std::move(members);
  return obj;
}

JsonObject JsonObject::from_sorted_members(std::vector<JsonMember> members) {
  // The predicate matches a neighbouring pair that is equal or descending, so finding none proves
  // strict order.
  assert(std::adjacent_find(members.begin(), members.end(), [](const JsonMember& a, const JsonMember& b) {
           return !json_name_less(a.first, b.first);
         }) == members.end());
  JsonObject obj;
  obj.members_ = std::move(members);
  return obj;
}

const JsonValue* JsonObject::find(std::string_view name) const {
  return const_cast<JsonObject*>(this)->find(name);
}

JsonValue* JsonObject::find(std::string_view name) {
  auto it = lower_bound_name(members_, name);
  return (it != members_.end() && it->first == name) ? &it->second : nullptr;
}

JsonValue& JsonObject::insert_or_assign(std::string name, JsonValue value) {
  // The reference stays good only until the next insertion or erasure, which may shift or
  // reallocate the members.
  JsonValue& slot = member(std::move(name));
  slot = std::move(value);
  return slot;
}

JsonValue& JsonObject::member(std::string name) {
  // With members a and c, "d" is appended here without a search, while "c" and "b" fall through:
  // one is found, the other inserted before c.
  if (members_.empty() || json_name_less(members_.back().first, name)) {
    return members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                                  std::forward_as_tuple())
        .second;
  }
  auto it = lower_bound_name(members_, name);
  if (it != members_.end() && it->first == name) return it->second;
  return members_
      .emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(name)),
               std::forward_as_tuple())
      ->second;
}

bool JsonObject::erase(std::string_view name) {
  auto it = lower_bound_name(members_, name);
  if (it == members_.end() || it->first != name) return false;
  members_.erase(it);
  return true;
}

// Both sides are sorted with unique names, so the order of insertion doesn't affect the result.
bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

// Leaves kind_ as it was; the caller must change it, or the same member would be destroyed twice.
void JsonValue::destroy() noexcept {
  switch (kind_) {
    case Kind::String:
      u_.s.~basic_string();
      break;
    case Kind::Array:
      u_.a.~JsonArray();
      break;
    case Kind::Object:
      u_.o.~JsonObject();
      break;
    default:
      break;
  }
}

void JsonValue::copy_scalar(const JsonValue& other) noexcept {
  switch (other.kind_) {
    case Kind::Bool:
      u_.b = other.u_.b;
      break;
    case Kind::U64:
      u_.u = other.u_.u;
      break;
    case Kind::I64:
      u_.i = other.u_.i;
      break;
    case Kind::F64:
      u_.d = other.u_.d;
      break;
    default:
      break;
  }
}

void JsonValue::copy_from(const JsonValue& other) {
  switch (other.kind_) {
    case Kind::String:
      new (&u_.s) std::string(other.u_.s);
      break;
    case Kind::Array:
      new (&u_.a) JsonArray(other.u_.a);
      break;
    case Kind::Object:
      new (&u_.o) JsonObject(other.u_.o);
      break;
    default:
      copy_scalar(other);
      break;
  }
  // Set last: if a string or container copy throws, kind_ doesn't claim a member that was never
  // built.
  kind_ = other.kind_;
}

void JsonValue::move_from(JsonValue& other) noexcept {
  // The other is left null, so that dropping a moved-from value costs nothing.
  switch (other.kind_) {
    case Kind::String:
      new (&u_.s) std::string(std::move(other.u_.s));
      // A moved-from string is still a live object, and once kind_ is Null nothing else would
      // destroy it.
      other.u_.s.~basic_string();
      break;
    case Kind::Array:
      new (&u_.a) JsonArray(std::move(other.u_.a));
      other.u_.a.~JsonArray();
      break;
    case Kind::Object:
      new (&u_.o) JsonObject(std::move(other.u_.o));
      other.u_.o.~JsonObject();
      break;
    default:
      copy_scalar(other);
      break;
  }
  kind_ = other.kind_;
  other.kind_ = Kind::Null;
}

bool JsonValue::operator==(const JsonValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return u_.b == other.u_.b;
    case Kind::U64:
      return u_.u == other.u_.u;
    case Kind::I64:
      return u_.i == other.u_.i;
    case Kind::F64:
      // Plain double comparison: 0.0 equals -0.0, and a NaN is unequal even to itself.
      return u_.d == other.u_.d;
    case Kind::String:
      return u_.s == other.u_.s;
    case Kind::Array:
      return u_.a == other.u_.a;
    case Kind::Object:
      return u_.o == other.u_.o;
  }
  return false;
}

// Kept out of line so that the header needs no <variant>.
void JsonValue::throw_wrong_kind() { throw std::bad_variant_access(); }

}  // namespace qrl
