// Colour for people at a terminal: never into a pipe or a file, never with NO_COLOR set.
#pragma once

#include <string>

namespace qrl::cli {

// Whether output to `fd` is coloured: a terminal, NO_COLOR unset (any value turns colour
// off) and TERM other than "dumb".
bool colour_for(int fd);

// The error line in red, when standard error is a terminal that takes colour.
std::string painted_error(std::string line);

// Escape sequences of the indented JSON.
namespace paint {
inline constexpr const char* kName = "\x1b[1;34m";
inline constexpr const char* kString = "\x1b[32m";
inline constexpr const char* kNumber = "\x1b[36m";
inline constexpr const char* kWord = "\x1b[35m";  // true, false, null
inline constexpr const char* kReset = "\x1b[0m";
}  // namespace paint

}  // namespace qrl::cli
