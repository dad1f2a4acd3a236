// Line-by-line input of append and import.
#pragma once

#include <istream>
#include <string>

namespace qrl::cli {

// True for a line of blanks only, which carries no message.
bool blank(const std::string& line);

// Reads one line without its "\r\n" or "\n"; false at the end of the input or on a failure
// (which the caller tells apart with bad()).
bool read_line(std::istream& in, std::string& line);

}  // namespace qrl::cli
