// Reading a sparse pool file on a file system that cannot give it blocks. On tmpfs (and
// others) even a read fault on a hole of a shared mapping must allocate a page, and raises
// SIGBUS when there is no space; pread of the same hole just reads zeros. A mapping that is
// only read can instead have every hole of the file covered by private zero pages: reads of
// those pages allocate nothing, and the rest of the file is mapped as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qrl {

// Page-aligned byte ranges of a mapping that read as zeros instead of as the file.
struct CoveredRange {
  uint64_t off = 0;
  uint64_t len = 0;
};

// Covers the whole pages of the file's holes inside the read-only shared mapping `map` of
// `len` bytes (mapped from offset 0 of `fd`). Returns what it covered; nothing on a file
// system that does not report holes (those fault holes in without failing).
std::vector<CoveredRange> cover_holes(int fd, uint8_t* map, size_t len);

// Maps from the file again the covered pages that have gained blocks since (an appender with
// space wrote there), so that readers see what was written; the rest stay covered. True when
// some page was mapped again.
bool uncover_filled(int fd, uint8_t* map, std::vector<CoveredRange>& covered);

}  // namespace qrl
