/*
 * Checks the environment first and the descriptor last, and paints an error line only when
 * standard error passes.
 */
#include "colour.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qrl::cli {

bool colour_for(int fd) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  // An unset TERM does not turn colour off.
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd) == 1;
}

std::string painted_error(std::string line) {
  if (!colour_for(STDERR_FILENO)) return line;
  return "\x1b[1;31m" + line + paint::kReset;
}

}  // namespace qrl::cli
