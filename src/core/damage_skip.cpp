#include "core/damage_skip.h"

#include <algorithm>

#include "core/pool.h"
#include "core/pool_header.h"
#include "core/ring_search.h"

namespace qrl {

Result<DamagedRange> skip_damage(const Pool& pool, Cursor& cursor, uint64_t not_before,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  QRLN_TRY_ASSIGN(PoolHeader h, PoolHeader::decode(pool.mapped_bytes()));
  if (h.empty()) return DamagedRange{};
  const uint64_t expected = cursor.last_seq() != 0 ? cursor.last_seq() + 1 : h.oldest_seq;
  const uint64_t first = std::max({expected, not_before, h.oldest_seq});
  if (first <= h.newest_seq) {
    // One search of the ring, not a look per number: the numbers come from the header, which
    // may be as damaged as the ring.
    const RingSearch found = search_ring(pool.mapped_bytes(), h, first, deadline);
    if (found.outcome == RingSearch::Outcome::Stopped) return DamagedRange{};
    if (found.outcome == RingSearch::Outcome::Found && found.entry.frame.seq <= h.newest_seq) {
      const uint64_t seq = found.entry.frame.seq;
      // Just in front of the frame: the cursor's next step expects exactly this number there.
      cursor = Cursor(found.at, seq - 1);
      return DamagedRange{first, seq - 1};
    }
  }
  // Nothing readable up to the newest message: wait at the head for the next one.
  cursor = Cursor(h.head_off, h.newest_seq);
  return DamagedRange{first, h.newest_seq};
}

}  // namespace qrl
