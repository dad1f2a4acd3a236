#include "core/recovery.h"

#include "core/plan.h"
#include "core/pool_format.h"
#include "core/ring_entry.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

class RingView {
 public:
  RingView(const PoolHeader& h, std::span<const uint8_t> mapping) : h_(h), mapping_(mapping) {}

  // The entry at off, through a wrap marker or a gap; `at` is where it was found.
  RingEntry at(uint64_t off, uint64_t& found_at) const {
    return classify_entry_skipping_wrap(mapping_, h_.ring_offset, h_.ring_size, off, found_at);
  }

  // The committed frame that the index names for seq, if it does.
  bool indexed(uint64_t seq, RingEntry& out) const {
    const std::optional<uint64_t> slot =
        index_slot_offset(h_.index_offset, h_.index_capacity, seq, mapping_.size());
    if (!slot) return false;
    if (shared::load_acquire_u64(mapping_.data() + *slot + index_off::kSeq) != seq) return false;
    const uint64_t off = shared::load_acquire_u64(mapping_.data() + *slot + index_off::kFrameOff);
    out = classify_entry(mapping_, h_.ring_offset, h_.ring_size, off);
    return out.committed() && out.frame.seq == seq;
  }

  // Without an index: the last committed frame met walking from the tail to the head.
  bool last_before_head(RingEntry& out) const {
    uint64_t pos = h_.tail_off;
    bool found = false;
    for (uint64_t step = 0; step <= h_.ring_size / kMinEntrySize + 1; ++step) {
      if (step != 0 && pos == h_.head_off) return found;
      uint64_t at_off;
      RingEntry e = at(pos, at_off);
      if (!e.committed()) return false;
      out = e;
      found = true;
      pos = e.next;
    }
    return false;
  }

 private:
  const PoolHeader& h_;
  std::span<const uint8_t> mapping_;
};

// The empty ring at the head: what is left when nothing live remains.
void empty_at_head(PoolHeader& h) {
  h.oldest_seq = 0;
  h.tail_off = h.head_off;
  h.tail_next_off = h.head_off;
}

}  // namespace

RecoveryPlan plan_recovery(const PoolHeader& header, std::span<const uint8_t> mapping) {
  RecoveryPlan plan;
  plan.header = header;
  PoolHeader& h = plan.header;
  if (!h.validate_layout(h.file_size).ok() || h.file_size != mapping.size()) return plan;
  const RingView ring(h, mapping);
  uint64_t at;

  // States that fail the checks of opening, left only by the store order of builds before
  // commit 9d73fe9.
  if (h.oldest_seq == 0 && !(h.head_off == h.tail_off && h.tail_off == h.tail_next_off)) {
    // The final rewrite after an append into an empty ring stopped before oldest_seq: the
    // frame at the tail is that append's, complete, and head_off already lies past it.
    const RingEntry e = ring.at(h.tail_off, at);
    if (e.committed() && e.next == h.head_off &&
        (e.frame.seq == h.newest_seq + 1 || (h.newest_seq != 0 && e.frame.seq == h.newest_seq))) {
      h.newest_seq = e.frame.seq;
      h.oldest_seq = e.frame.seq;
      h.tail_next_off = at == h.tail_off ? e.next : 0;
      plan.findings |= kUnpublishedFrame;
    } else {
      // Stopped while emptying the ring, before any frame was written.
      empty_at_head(h);
      plan.findings |= kEmptyOffsets;
    }
  } else if (h.oldest_seq != 0 && h.newest_seq != UINT64_MAX && h.oldest_seq == h.newest_seq + 1) {
    const RingEntry e = ring.at(h.tail_off, at);
    if (!e.committed() || e.frame.seq != h.oldest_seq) return RecoveryPlan{kRecoveredNothing, header};
    h.newest_seq = h.oldest_seq;
    plan.findings |= kInvertedBounds;
  }
  if (!h.validate(h.file_size).ok()) return RecoveryPlan{kRecoveredNothing, header};

  if (h.oldest_seq == 0) {
    // An empty ring whose first frame was committed and counted by newest_seq, then the
    // appender died before oldest_seq.
    const RingEntry e = ring.at(h.head_off, at);
    if (h.newest_seq != 0 && e.committed() && e.frame.seq == h.newest_seq) {
      h.oldest_seq = e.frame.seq;
      h.head_off = e.next;
      h.tail_next_off = at == h.tail_off ? e.next : 0;
      plan.findings |= kHeadBehindNewest;
    }
    return plan;
  }

  // The tail. Frames below oldest_seq were retired by an appender that died before moving
  // tail_off past them; they are still intact (nothing is overwritten before the tail moves).
  const uint64_t tail_before = h.tail_off;
  {
    RingEntry e = ring.at(h.tail_off, at);
    if (e.committed() && e.frame.seq > h.oldest_seq && e.frame.seq <= h.newest_seq) {
      h.oldest_seq = e.frame.seq;
      plan.findings |= kTailAheadOfOldest;
    } else if (e.committed() && e.frame.seq < h.oldest_seq) {
      bool settled = false;
      for (uint64_t step = 0; step <= h.ring_size / kMinEntrySize + 1 && !settled; ++step) {
        const uint64_t pos = e.next;
        uint64_t next_at;
        const RingEntry n = ring.at(pos, next_at);
        if (n.committed() && n.frame.seq == h.oldest_seq) {
          h.tail_off = pos == h.head_off ? next_at : pos;
          settled = true;
        } else if (pos == h.head_off || !n.committed() || n.frame.seq > h.oldest_seq) {
          break;
        } else {
          e = n;
        }
      }
      if (settled) {
        plan.findings |= kRetiredAtTail;
      } else if (h.oldest_seq != h.newest_seq) {
        return RecoveryPlan{kRecoveredNothing, header};
      }
    }
    if (!(plan.findings & kRetiredAtTail) && h.oldest_seq == h.newest_seq &&
        !(e.committed() && e.frame.seq == h.oldest_seq)) {
      // Emptying for a new frame overwrote the retired tail: the only live frame is the new
      // one, at the head if it was committed.
      const RingEntry n = ring.at(h.head_off, at);
      if (n.committed() && n.frame.seq == h.newest_seq) {
        h.tail_off = at;
        plan.findings |= kRetiredAtTail;
      } else {
        empty_at_head(h);
        plan.findings |= kRetiredRing;
        return plan;
      }
    }
  }

  // The head. newest_seq is published before head_off, so the newest frame may still start at
  // head_off; a frame starting there ends there only when it fills the whole ring. When the
  // ring was emptied for the new frame, that frame is the tail's, and may cover the old head.
  {
    const RingEntry at_head = ring.at(h.head_off, at);
    uint64_t tail_at;
    const RingEntry at_tail = h.oldest_seq == h.newest_seq ? ring.at(h.tail_off, tail_at) : RingEntry{};
    // Whether that frame lies wholly in the free space from the head round to the tail.
    const uint64_t r = h.ring_size;
    const uint64_t frame_end = at_head.next == 0 ? r : at_head.next;
    const uint64_t free_bytes = (h.tail_off + r - h.head_off) % r;
    const bool in_free_space = at < frame_end &&
                               (at + r - h.head_off) % r + (frame_end - at) <= free_bytes;
    if (at_head.committed() && at_head.frame.seq > h.newest_seq) {
      // The frame of an append that died before counting it. Left committed, it could pass
      // for the newest frame once a later append takes its number somewhere else. A frame
      // that wrapped or reaches over the tail was stored before its evictions were counted
      // (any appender keeping the plain store order): the next plan evicts the same entries
      // through tail_next_off and writes over it, so it is left to that plan.
      if (in_free_space) {
        plan.dead_frame_file_off = at_head.frame.header_file_off;
        plan.findings |= kDeadFrame;
      }
    } else if (at_head.committed() && at_head.frame.seq == h.newest_seq && at_head.next != h.head_off) {
      h.head_off = at_head.next;
      plan.findings |= kHeadBehindNewest;
    } else if (at_tail.committed() && at_tail.frame.seq == h.newest_seq && at_tail.next != h.head_off) {
      h.head_off = at_tail.next;
      plan.findings |= kHeadBehindNewest;
    }
  }

  // Emptying the ring counts the new frame before writing it: a crash before the frame is
  // committed leaves newest_seq one past the frame that ends at the head, which is the newest.
  if (!(plan.findings & kHeadBehindNewest) && h.newest_seq > h.oldest_seq) {
    RingEntry newest;
    RingEntry before;
    const RingEntry e = ring.at(h.head_off, at);
    const bool newest_at_head = e.committed() && e.frame.seq == h.newest_seq;
    const bool newest_found = h.index_capacity != 0 && ring.indexed(h.newest_seq, newest);
    const bool before_found = h.index_capacity != 0 ? ring.indexed(h.newest_seq - 1, before)
                                                    : ring.last_before_head(before);
    if (!newest_at_head && !newest_found && before_found &&
        before.frame.seq == h.newest_seq - 1 && before.next == h.head_off) {
      h.newest_seq = before.frame.seq;
      plan.findings |= kUncountedNewest;
    }
  }

  // Builds before commit 9d73fe9 published head_off before newest_seq: a committed frame
  // numbered one past newest_seq that ends exactly at the head is that append's, complete and
  // indexed.
  if (h.newest_seq != UINT64_MAX) {
    RingEntry e;
    const bool found = h.index_capacity != 0 ? ring.indexed(h.newest_seq + 1, e)
                                             : ring.last_before_head(e);
    if (found && e.frame.seq == h.newest_seq + 1 && e.next == h.head_off) {
      h.newest_seq = e.frame.seq;
      plan.findings |= kUnpublishedFrame;
    }
  }

  // tail_next_off is only a hint, but the planner relies on a non-zero one.
  // With the tail where it was, a tail entry that is not the oldest frame (a dead appender's
  // frame over the tail) says nothing about the hint: the planner's shortcut still needs it.
  if (h.tail_off != tail_before || h.tail_next_off != 0) {
    Result<uint64_t> next = compute_tail_next_off(mapping, h.ring_offset, h.ring_size, h.tail_off);
    const uint64_t want = next.ok() ? *next : 0;
    const RingEntry tail = ring.at(h.tail_off, at);
    const bool tail_reads = tail.committed() && tail.frame.seq == h.oldest_seq;
    if (want != h.tail_next_off && ((next.ok() && tail_reads) || h.tail_off != tail_before)) {
      h.tail_next_off = want;
      if (h.tail_off == tail_before) plan.findings |= kStaleTailNext;
    }
  }
  if (!h.validate(h.file_size).ok()) return RecoveryPlan{kRecoveredNothing, header};
  return plan;
}

void apply_recovery(uint8_t* map, const PoolHeader& from, const RecoveryPlan& plan) {
  using shared::store_release_u64;
  const PoolHeader& to = plan.header;
  if (plan.findings & kDeadFrame) {
    shared::store_release_u32(map + plan.dead_frame_file_off + frame_off::kState,
                              static_cast<uint32_t>(FrameState::Empty));
  }
  auto put = [map](size_t off, uint64_t was, uint64_t now) {
    if (was != now) store_release_u64(map + off, now);
  };
  if (to.oldest_seq == 0) {
    // Offsets first, oldest_seq last: until it is 0 the ring still reads as non-empty.
    put(header_off::kTailOff, from.tail_off, to.tail_off);
    put(header_off::kHeadOff, from.head_off, to.head_off);
    put(header_off::kTailNextOff, from.tail_next_off, to.tail_next_off);
    put(header_off::kOldestSeq, from.oldest_seq, to.oldest_seq);
    put(header_off::kNewestSeq, from.newest_seq, to.newest_seq);
    return;
  }
  // The order of an append: newest_seq, oldest_seq, tail_off, head_off, tail_next_off.
  put(header_off::kNewestSeq, from.newest_seq, to.newest_seq);
  put(header_off::kOldestSeq, from.oldest_seq, to.oldest_seq);
  put(header_off::kTailOff, from.tail_off, to.tail_off);
  put(header_off::kHeadOff, from.head_off, to.head_off);
  put(header_off::kTailNextOff, from.tail_next_off, to.tail_next_off);
}

std::string describe_recovery(uint32_t findings) {
  static constexpr struct {
    uint32_t bit;
    const char* text;
  } kTexts[] = {
      {kUnpublishedFrame, "a committed frame that the header does not count yet"},
      {kHeadBehindNewest, "the head has not moved past the newest frame"},
      {kRetiredAtTail, "the tail lies in front of frames already given up"},
      {kTailAheadOfOldest, "the tail moved past the oldest number the header gives"},
      {kRetiredRing, "every frame was given up for a frame that was never committed"},
      {kEmptyOffsets, "an empty ring whose offsets differ"},
      {kInvertedBounds, "the oldest number is one past the newest"},
      {kStaleTailNext, "the offset after the tail is out of date"},
      {kUncountedNewest, "the newest number was counted for a frame that was never committed"},
      {kDeadFrame, "a committed frame at the head that the header does not count"},
  };
  std::string out;
  for (const auto& t : kTexts) {
    if ((findings & t.bit) == 0) continue;
    if (!out.empty()) out += "; ";
    out += t.text;
  }
  return out;
}

}  // namespace qrl
