/*
 * Turns one message's JSON text into the text a command prints, and decides whether a message's
 * tags pass a filter. A view parses its text once, on construction, and keeps both the text and
 * the parsed message. Rendering then picks the whole text or the data; the indented form alone
 * reads that choice again as a JSON tree, which a recursive writer walks. The plain form goes
 * round the view and copies the text as it came.
 */
#include "message_view.h"

#include <algorithm>

#include "json/json_reader.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "colour.h"
#include "failure.h"

namespace qrl::cli {
namespace {

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// A leaf as the library writes it, in its colour when `colour`.
void write_leaf(const JsonValue& value, bool colour, std::string& out) {
  if (!colour) {
    write_json(value, out);
    return;
  }
  out += value.is_string() ? paint::kString : value.is_number() ? paint::kNumber : paint::kWord;
  write_json(value, out);
  out += paint::kReset;
}

// Two-space indentation, "name": value; every leaf exactly as the library writes it, so that
// numbers and strings read the same as in the compact text.
void write_pretty(const JsonValue& value, int depth, bool colour, std::string& out) {
  // Empty arrays and objects fail both size tests and go to the leaf branch, so they stay on one
  // line instead of opening an indented block with nothing in it.
  if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    const JsonArray& items = value.as_array();
    for (size_t i = 0; i < items.size(); ++i) {
      indent(out, depth + 1);
      write_pretty(items[i], depth + 1, colour, out);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += ']';
  } else if (value.is_object() && !value.as_object().empty()) {
    out += "{\n";
    const JsonObject& object = value.as_object();
    size_t i = 0;
    for (const JsonMember& member : object) {
      indent(out, depth + 1);
      if (colour) out += paint::kName;
      write_json_string(member.first, out);
      if (colour) out += paint::kReset;
      out += ": ";
      write_pretty(member.second, depth + 1, colour, out);
      // The range loop has no index, so `i` counts the members written; it is raised before the
      // comparison, which leaves the last member without a comma.
      out += ++i < object.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += '}';
  } else {
    write_leaf(value, colour, out);
  }
}

}  // namespace

// Exclusion is tested first, so one excluded tag rejects a message whatever else it carries. With
// wanted tags a and b, a message carrying just a passes unless `all` is set. An empty wanted list
// lets through whatever was not excluded.
bool TagFilter::matches(const std::vector<std::string>& message_tags) const {
  const auto carries = [&](const std::string& tag) {
    return std::find(message_tags.begin(), message_tags.end(), tag) != message_tags.end();
  };
  if (std::any_of(excluded.begin(), excluded.end(), carries)) return false;
  if (tags.empty()) return true;
  return all ? std::all_of(tags.begin(), tags.end(), carries)
             : std::any_of(tags.begin(), tags.end(), carries);
}

MessageView::MessageView(std::string_view json) : text_(json) {
  try {
    message_ = ::quorlane::Message::parse(json);
  } catch (const ::quorlane::Error&) {
    throw Failure(QRLN_ERR_INTERNAL, "the library handed out a message that is not JSON");
  }
}

uint64_t MessageView::time_ns() const {
  return static_cast<uint64_t>(message_.time.time_since_epoch().count());
}

std::string MessageView::render(const OutputForm& form) const {
  const std::string& shown = form.data_only ? message_.data : text_;
  if (!form.pretty) return shown;
  // Both texts are the library's own, so they read back.
  Result<JsonValue> value = read_json(shown);
  std::string out;
  write_pretty(value.ok() ? *value : JsonValue(), 0, form.colour, out);
  return out;
}

std::string render_message(std::string_view json, const OutputForm& form) {
  if (form.plain()) return std::string(json);
  return MessageView(json).render(form);
}

}  // namespace qrl::cli
