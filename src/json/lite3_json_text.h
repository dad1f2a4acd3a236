// Message JSON text written straight from a stored lite3 container: the bytes that rendering
// the container with lite3_json_enc, reading that text with read_json and writing the value with
// write_json give, without the intermediate text or value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "json/text_buffer.h"

namespace qrl {

// What the reader would have made of the container at the top level.
struct Lite3JsonShape {
  bool is_array = false;
  bool all_strings = true;  // every element of an array root reads back as a string
};

// Appends the text of the object or array at `ofs` of `doc` to `out` and returns true, or
// returns false exactly where that pipeline fails (a damaged document, a container that is not
// one, nesting past the conversion's limit, a non-finite float, text that is not UTF-8);
// `out` then holds an unspecified tail past its old size. `shape` may be null.
bool write_lite3_json(std::span<const uint8_t> doc, size_t ofs, std::string& out,
                      Lite3JsonShape* shape = nullptr);
bool write_lite3_json(std::span<const uint8_t> doc, size_t ofs, TextBuffer& out,
                      Lite3JsonShape* shape = nullptr);

}  // namespace qrl
