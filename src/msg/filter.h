// The data filter: expressions on a message's data, compiled once and tested on the stored lite3
// document in place, without rendering it as JSON.
//
// One expression is `PATH OP VALUE` or `has(PATH)`, several joined with `and`; a filter holds
// when all of its expressions do. PATH is jq-like (`.level`, `.user.id`, `.items[0].sku`,
// `.["a b"]`, `.items[-1]`), OP one of == != < <= > >= ~, VALUE a JSON string, number, true,
// false or null (for ~ a string holding a POSIX extended regular expression, searched for
// anywhere in the value).
//
// As in jq, a path that leads nowhere reads as null, so `.x == null` and `.x != 1` hold for data
// without x; `has(.x)` tells an absent x from a null one. Numbers compare by value whatever their
// stored form (2 == 2.0). The orderings and ~ hold only between two numbers or two strings
// (strings by their bytes); a value of another type never passes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qrl {

class Filter {
 public:
  // Compiles the expressions; a bad one fails with Usage, the message naming what was
  // expected, the byte (counted from 1) and the expression, the offset set to that byte
  // (counted from 0).
  static Result<Filter> compile(std::span<const std::string_view> expressions);

  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;
  ~Filter();

  // Whether the data of the stored message document passes. Only reads `document`, checking
  // every read against its length, so a damaged or changing document (a frame in a pool
  // mapping) is safe to test: Corrupt "damaged message document" where a read fails.
  Result<bool> matches_document(std::span<const uint8_t> document) const;

  // The same for a message's JSON text ({"data":{...},...}, as the library hands messages
  // out); Usage "invalid json" when it is not one JSON object holding "data".
  Result<bool> matches_message_json(std::string_view text) const;

  // One compiled expression (defined where it is evaluated).
  struct Clause;

 private:
  Filter() = default;
  std::vector<std::unique_ptr<Clause>> clauses_;
};

}  // namespace qrl
