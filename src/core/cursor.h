// Walking the committed frames of a pool in ring order, without a lock.
#pragma once

#include <cstdint>
#include <optional>

#include "core/frame_ref.h"
#include "core/pool_header.h"
#include "core/result.h"

namespace qrl {

class Pool;

struct CursorStep {
  enum class Kind : uint8_t {
    Frame,    // a committed frame; the cursor has moved past it
    Pending,  // nothing to deliver now; call again later
    Reset,    // moved to the pool's tail with last_seq cleared; call again at once
  };
  Kind kind = Kind::Pending;
  FrameRef frame;  // set when kind is Frame

  bool is_frame() const { return kind == Kind::Frame; }
  bool is_pending() const { return kind == Kind::Pending; }
  bool is_reset() const { return kind == Kind::Reset; }
};

// Belongs to its caller and records no pool: it may be used with any Pool open on the file.
class Cursor {
 public:
  Cursor() = default;
  Cursor(uint64_t position, uint64_t last_seq) : position_(position), last_seq_(last_seq) {}

  // A cursor whose first step delivers the live frame numbered `seq`, or the first one above
  // it that can be read, found by searching the ring under header `h` (ring_search.h) instead
  // of walking from the tail; a new cursor at the tail when there is none.
  static Cursor seek(const Pool& pool, const PoolHeader& h, uint64_t seq);

  uint64_t position() const { return position_; }
  uint64_t last_seq() const { return last_seq_; }

  // Decodes the header afresh and returns the next frame, Pending or Reset. Takes only the
  // frame it expects: last_seq + 1, or the header's oldest_seq when last_seq is 0.
  Result<CursorStep> next(const Pool& pool);

  // The frame last delivered failed Pool::recheck (it was overwritten while being copied):
  // the next call repositions at the tail, as a Reset would.
  void drop_torn_frame();

  // The last next() answered Pending because it met, under an unchanged header, the invalid
  // entry that made it reset: the ring is damaged there and waiting will not help. Followers
  // go past it with skip_damage (damage_skip.h).
  bool halted_at_damage() const { return halted_; }

 private:
  CursorStep reset_to_tail(const PoolHeader& h, uint64_t invalid_at);
  // No valid entry where the cursor looked: Reset, or Pending when it met the same entry under
  // the same header right after a Reset.
  CursorStep invalid(const PoolHeader& h, uint64_t at);

  uint64_t position_ = 0;
  uint64_t last_seq_ = 0;
  // After a Reset caused by an invalid entry: the header it was seen under and where, so that
  // meeting the same entry under the same header answers Pending instead of spinning. Two looks
  // are needed: a reader's header may be older than what it then finds in the ring, but not
  // older than what it found there before.
  static constexpr uint64_t kNothingSeen = UINT64_MAX;
  std::optional<PoolHeader> reset_header_;
  uint64_t reset_invalid_at_ = kNothingSeen;
  bool halted_ = false;
};

}  // namespace qrl
