#include "input_lines.h"

#include <sys/stat.h>

#include <cstdio>

namespace qrl::cli {

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Reads lines one by one; getline's failure at the end is not an error, any other is.
bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

namespace {

// Whether a line that is not JSON looks like a piece of indented JSON: one object over several
// lines, as jq writes it without -c.
bool looks_indented(const std::string& line) {
  const size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos) return false;
  const std::string rest = line.substr(at);
  return rest == "{" || rest == "[" || rest == "}" || rest == "]" || rest == "}," ||
         rest == "]," || rest[0] == '"';
}

}  // namespace

Failure line_failure(const Failure& f, const std::string& line, uint64_t n) {
  Failure out = f;
  if (f.message().rfind("invalid json", 0) == 0 && looks_indented(line)) {
    out = Failure(f.code(),
                  f.message() + "; the input is one JSON object per line: make it compact first "
                                "(jq -c)",
                  f.path(), f.exit_status());
  }
  return out.within("line " + std::to_string(n));
}

void note_stored(const char* command, const char* verb, uint64_t count, uint64_t last_seq) {
  std::fflush(stdout);
  std::string text = std::string(verb) + " " + std::to_string(count) +
                     (count == 1 ? " message" : " messages");
  if (count > 0) text += " (last seq " + std::to_string(last_seq) + ")";
  std::fprintf(stderr, "quorlane: %s: %s\n", command, text.c_str());
  std::fflush(stderr);
}

uint64_t input_file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace qrl::cli
