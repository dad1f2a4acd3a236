#include "core/hole_cover.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qrl {

namespace {

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

uint64_t round_up(uint64_t v, uint64_t page) { return (v + page - 1) / page * page; }
uint64_t round_down(uint64_t v, uint64_t page) { return v / page * page; }

// The data ranges of the file within [from, to), as SEEK_DATA / SEEK_HOLE report them; calls
// `each(start, end)` for each. False when the file system does not report holes.
template <class Each>
bool for_each_data(int fd, uint64_t from, uint64_t to, Each each) {
  uint64_t at = from;
  while (at < to) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // no data from here to the end of the file
    if (static_cast<uint64_t>(data) >= to) return true;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return false;
    const uint64_t end = static_cast<uint64_t>(hole) < to ? static_cast<uint64_t>(hole) : to;
    each(static_cast<uint64_t>(data), end);
    at = end;
  }
  return true;
}

bool cover(uint8_t* map, uint64_t off, uint64_t len) {
  return ::mmap(map + off, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
         MAP_FAILED;
}

}  // namespace

std::vector<CoveredRange> cover_holes(int fd, uint8_t* map, size_t len) {
  std::vector<CoveredRange> covered;
  const uint64_t page = page_size();
  // The holes are what lies between data ranges; only whole pages of them are covered, as a
  // page that holds any data has its blocks.
  uint64_t hole_start = 0;
  const auto hole = [&](uint64_t start, uint64_t end) {
    const uint64_t a = round_up(start, page), b = round_down(end, page);
    if (a < b && cover(map, a, b - a)) covered.push_back({a, b - a});
  };
  const bool reported = for_each_data(fd, 0, len, [&](uint64_t start, uint64_t end) {
    hole(hole_start, start);
    hole_start = end;
  });
  if (!reported) return covered;
  hole(hole_start, len);
  return covered;
}

bool uncover_filled(int fd, uint8_t* map, std::vector<CoveredRange>& covered) {
  const uint64_t page = page_size();
  std::vector<CoveredRange> still;
  for (const CoveredRange& r : covered) {
    uint64_t from = r.off;
    const uint64_t to = r.off + r.len;
    for_each_data(fd, r.off, to, [&](uint64_t start, uint64_t end) {
      const uint64_t a = std::max(round_down(start, page), from);
      const uint64_t b = std::min(round_up(end, page), to);
      if (a >= b) return;
      if (a > from) still.push_back({from, a - from});
      if (::mmap(map + a, b - a, PROT_READ, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(a)) ==
              MAP_FAILED &&
          cover(map, a, b - a)) {
        still.push_back({a, b - a});
      }
      from = b;
    });
    if (from < to) still.push_back({from, to - from});
  }
  uint64_t before = 0, after = 0;
  for (const CoveredRange& r : covered) before += r.len;
  for (const CoveredRange& r : still) after += r.len;
  covered = std::move(still);
  return after < before;
}

}  // namespace qrl
