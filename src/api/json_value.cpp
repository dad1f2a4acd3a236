/*
 * Keeps an object's members in one vector sorted by name, so that a lookup is a binary search. A
 * whole list is sorted and folded at once, while single members go through one find-or-insert step
 * that assignment also uses. The sort, the search and the append test must agree on the same byte
 * order, or a name could be stored twice or not be found. Pointers and references handed out lead
 * into the vector, so a later insertion or erase can leave them dangling.
 */
#include "api/json_value.h"

#include <algorithm>
#include <tuple>

namespace quorlane {

namespace {

bool name_less(const JsonMember& a, const JsonMember& b) { return a.first < b.first; }

// Byte order of two names; names are short, so a loop beats a call to memcmp.
bool bytes_less(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    // Compared as unsigned, which is also how std::string orders its characters: the byte 0xC3
    // comes after 'z' (0x7A) even where char is signed.
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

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
  // out is the number of members kept so far. Sorted a:1, a:3, b:2 becomes a:3, b:2: the second a
  // overwrites the value at index 0, b moves from index 2 to 1, and the spare tail is erased.
  for (size_t i = 0; i < members.size(); ++i) {
    if (out > 0 && members[out - 1].first == members[i].first) {
      members[out - 1].second = std::move(members[i].second);
    } else {
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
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
  JsonValue& slot = member(std::move(name));
  slot = std::move(value);
  return slot;
}

JsonValue& JsonObject::member(std::string name) {
  // A name equal to the last one fails this test and falls to the search below, which returns its
  // existing value.
  if (members_.empty() || bytes_less(members_.back().first, name)) {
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

bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

}  // namespace quorlane
