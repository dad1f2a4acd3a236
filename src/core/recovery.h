// Finishing or undoing an append whose process died between two of its stores.
//
// Every store of an append leaves a header that passes the checks of opening (pool_format.h),
// but some of those states are not the steady state that the planner and the next append
// expect: a head that has not moved past the newest frame, a tail still in front of frames
// already retired, a tail_next_off that no longer names the entry after the tail. Builds before
// commit 9d73fe9 stored the header in another order and could also leave states that fail the
// checks of opening (an empty ring whose offsets differ, oldest_seq one above newest_seq) or a
// committed frame that head_off covers but newest_seq does not count. Recovery recognises each
// of these from the header and at most a few entries of the ring, and only these: anything else
// (damage, or a frame that an appender keeping the plain store order left over the tail) is
// left exactly as it is, to the planner's own rules.
//
// It runs under the append lock, before every append and at a read-write open; readers never
// need it (they read every one of these states correctly) and never take part.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/pool_header.h"

namespace qrl {

// What recovery found; several may be found at once.
enum RecoveryFinding : uint32_t {
  kRecoveredNothing = 0,
  kUnpublishedFrame = 1u << 0,  // a dead appender's committed frame is counted
  kHeadBehindNewest = 1u << 1,  // head_off moves past the newest frame
  kRetiredAtTail = 1u << 2,     // tail_off moves past frames below oldest_seq
  kTailAheadOfOldest = 1u << 3, // oldest_seq follows a tail that moved first
  kRetiredRing = 1u << 4,       // every frame was retired and no new one committed: empty
  kEmptyOffsets = 1u << 5,      // an empty ring's offsets are made equal
  kInvertedBounds = 1u << 6,    // newest_seq follows an oldest_seq stored first
  kStaleTailNext = 1u << 7,     // tail_next_off is recomputed
  kUncountedNewest = 1u << 8,   // newest_seq goes back to the frame that ends at the head
  kDeadFrame = 1u << 9,         // a committed frame in the free space, counted by no header, is given up
};

struct RecoveryPlan {
  uint32_t findings = kRecoveredNothing;
  PoolHeader header;  // the header to store when findings is not empty
  // With kDeadFrame: the file offset of the frame header whose state becomes Empty.
  uint64_t dead_frame_file_off = 0;

  bool needed() const { return findings != kRecoveredNothing; }
};

// Reads (never writes) the mapping. `header` is the decoded header of the mapping; a header
// whose layout fails the checks of opening is damage and needs nothing.
RecoveryPlan plan_recovery(const PoolHeader& header, std::span<const uint8_t> mapping);

// Stores the fields that differ, in an order whose every prefix is again a state that this
// recovery handles. Call under the append lock.
void apply_recovery(uint8_t* mapping, const PoolHeader& from, const RecoveryPlan& plan);

// Plain words for each finding, joined by "; ", for the doctor.
std::string describe_recovery(uint32_t findings);

}  // namespace qrl
