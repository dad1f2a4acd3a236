#include "api/json_value.h"

#include <algorithm>

namespace quorlane {

namespace {

bool name_less(const JsonMember& a, const JsonMember& b) { return a.first < b.first; }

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
  auto it = lower_bound_name(members_, name);
  if (it != members_.end() && it->first == name) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(name), std::move(value))->second;
}

bool JsonObject::erase(std::string_view name) {
  auto it = lower_bound_name(members_, name);
  if (it == members_.end() || it->first != name) return false;
  members_.erase(it);
  return true;
}

bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

}  // namespace quorlane
