#include "core/damage_skip.h"

#include <algorithm>

#include "core/pool.h"
#include "core/pool_header.h"

namespace qrl {

Result<DamagedRange> skip_damage(const Pool& pool, Cursor& cursor, uint64_t not_before) {
  QRLN_TRY_ASSIGN(PoolHeader h, PoolHeader::decode(pool.mapped_bytes()));
  if (h.empty()) return DamagedRange{};
  const uint64_t expected = cursor.last_seq() != 0 ? cursor.last_seq() + 1 : h.oldest_seq;
  const uint64_t first = std::max({expected, not_before, h.oldest_seq});
  for (uint64_t seq = first; seq <= h.newest_seq; ++seq) {
    Result<FrameRef> frame = pool.get(seq);
    if (!frame.ok()) continue;  // damaged, or evicted meanwhile (the cursor resets then)
    // Just in front of the frame: the cursor's next step expects exactly this number there.
    cursor = Cursor(frame->header_file_off - h.ring_offset, seq - 1);
    return DamagedRange{first, seq - 1};
  }
  // Nothing readable up to the newest message: wait at the head for the next one.
  cursor = Cursor(h.head_off, h.newest_seq);
  return DamagedRange{first, h.newest_seq};
}

}  // namespace qrl
