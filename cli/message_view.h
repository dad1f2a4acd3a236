// What follow, export and get hand out of each message: which messages (tags, times) and in
// which form (the whole message or its data, compact or indented).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlane.hpp"

namespace qrl::cli {

struct TagFilter {
  std::vector<std::string> tags;  // --tag: wanted
  bool all = false;               // --all-tags: every one of them, else any one
  std::vector<std::string> excluded;  // --no-tag

  bool active() const { return !tags.empty() || !excluded.empty(); }
  bool matches(const std::vector<std::string>& message_tags) const;
};

struct OutputForm {
  bool data_only = false;  // --data
  bool pretty = false;     // --pretty
  bool colour = false;     // --pretty on a terminal that takes colour

  bool plain() const { return !data_only && !pretty; }
};

// One message's JSON text (the library's), read once for whatever the filters and the output
// form need of it.
class MessageView {
 public:
  // Throws Failure when the text is not a message.
  explicit MessageView(std::string_view json);

  const std::vector<std::string>& tags() const { return message_.tags; }
  uint64_t time_ns() const;
  // The text to print in `form`.
  std::string render(const OutputForm& form) const;

 private:
  std::string text_;
  ::quorlane::Message message_;
};

// The line printed for a message: its text unchanged when the form is plain.
std::string render_message(std::string_view json, const OutputForm& form);

}  // namespace qrl::cli
