// Line-by-line input of append and import.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "failure.h"

namespace qrl::cli {

// True for a line of blanks only, which carries no message.
bool blank(const std::string& line);

// Reads one line without its "\r\n" or "\n"; false at the end of the input or on a failure
// (which the caller tells apart with bad()).
bool read_line(std::istream& in, std::string& line);

// The failure of input line `n`, "line N: ..."; for a line that looks like a piece of indented
// JSON, with the hint that the input is one object per line.
Failure line_failure(const Failure& f, const std::string& line, uint64_t n);

// "quorlane: COMMAND: VERB N messages (last seq S)" on standard error: how far bulk input got.
void note_stored(const char* command, const char* verb, uint64_t count, uint64_t last_seq);

// The size of the file behind `fd`, or 0 when it is not a regular file (a pipe, a terminal).
uint64_t input_file_size(int fd);

}  // namespace qrl::cli
