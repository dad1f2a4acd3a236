// The pool file format: every constant of it, and why the ring stays readable without locks.
//
// File = header (4096 bytes) | index (index_capacity x 16 bytes) | ring (ring_size bytes).
// All integers are little-endian. A ring offset counts from the start of the ring.
//
// Header fields (bytes 0..103; bytes 104..4095 are reserved, zero at creation and never read
// except for the words named below):
//   0 "QRLN"   4 version (3)   8 endianness (1)   16 file_size   24 index_offset (4096)
//   32 index_capacity (u32)    40 ring_offset = 4096 + capacity * 16    48 ring_size
//   56 reserved (written back as read)   64 head_off   72 tail_off   80 tail_next_off
//   88 oldest_seq (0: the ring is empty)  96 newest_seq
//
// Followers' wake-up (bytes 104..127, from the reserved bytes that builds before it never read
// or write, so pools stay compatible both ways; append_wake.h has the protocol and its proof):
//   104 wake_word (u32): advanced by every append after it has published the frame; a follower
//       that found nothing new waits on it with a futex of the shared mapping.
//   108 waiters (u32): the count of followers of builds before commit 77b9dd0, which add and
//       remove themselves; appenders wake everyone when it is not 0 and swap it to 0.
//   112 wait_requests (u32): raised by a follower of this build before each wait, swapped to
//       0 by the appender that then wakes; a follower that dies waiting leaves it raised,
//       which costs one needless wake-up, never a lost one, and heals with it.
//   116 crowd (u32): how many asked to be woken at the last wake-up; followers watch for the
//       others (below) only when they are many. A hint: any value is harmless.
//   120 watch_until (u64): 0, or the CLOCK_MONOTONIC nanosecond until which one follower (the
//       watcher) promises to look at wake_word again; while it holds, appenders leave the
//       wake-up to the watcher. It lapses by itself: a dead watcher costs followers at most
//       one lease of late wake-ups, and a value further ahead than one lease is not believed.
// None of these words is part of the header's meaning: decoding, validation, recovery and
// header rewrites ignore them, and an appender that never advances wake_word (a build before
// commit c93ba10) is still seen by followers, whose wait ends at the poll interval.
//
// Appenders' lock (bytes 128..143, reserved bytes as above; see append_mutex.h), taken before
// the file lock, which stays, so that appenders of builds that only take the file lock are
// still excluded; the file lock is then uncontended among builds that take both:
//   128 lock (u32): 0 when free, else the owner's thread id with bit 31 set once another
//       appender waits (the owner then wakes one on release).
//   132 owner (u32), 136 owner start (u64): the thread id and its start time (clock ticks since
//       boot), stored by the owner right after taking the lock and cleared before it lets go,
//       so that a waiter can tell a dead owner, or a reused thread id, from a live one and take
//       the lock over. They count only while 132 matches the lock word. All three are zero
//       while no appender holds the lock.
// A lock word left by a dead owner is taken over by the next appender, which then recovers
// the ring as after any crash (the file lock died with its owner).
//
// Index slot for seq s: at index_offset + (s mod capacity) * 16: {seq, ring offset of its
// frame}. A hint only: trusted when it names the wanted seq and the frame there carries it.
//
// Frame at ring offset f (always a multiple of 8):
//   f+0   64-byte frame header: "FRM1", state (0 Empty, 1 Writing, 2 Committed, 3 Wrap), flags,
//         header_len (64), seq, timestamp_ns, payload_len, payload_len ^ 0xFFFFFFFF, 24 zero
//   f+64  payload_len bytes of payload
//   f+64+payload_len  commit marker "QRLNCMIT" (unaligned)
//   then padding up to the frame length, (payload_len + 72) rounded up to a multiple of 8.
// Wrap marker: a frame header with state Wrap and nothing after it: the next entry is at 0.
// Gap: fewer than 64 bytes before the end of the ring hold no entry and also mean "go to 0".
//
// Live region: the frames oldest_seq..newest_seq, consecutive numbers in ring order, from
// tail_off to head_off, passing the end of the ring at most once. tail_off may rest on a wrap
// marker or a gap in front of the oldest frame. An empty ring (oldest_seq 0) has head_off ==
// tail_off == tail_next_off; head_off == tail_off in a non-empty ring means a full ring.
// tail_next_off is the offset of the entry after the one at tail_off, or 0 when unknown.
//
// Readers take no lock. They load the header fields in order of offsets, each with acquire
// ordering, and the appender stores the fields that change in the reverse order (newest_seq,
// oldest_seq, tail_off, head_off; tail_next_off, which readers never use, last). So whatever
// mix of old and new fields a reader loads is a prefix of the appender's stores: a field it
// sees new implies every field stored before it is new too. Each prefix is a state that
// readers handle (see append.cpp for the states of each kind of append):
//   - newest_seq ahead of head_off: the newest frame starts at head_off; a reader expecting it
//     finds it there and takes it.
//   - oldest_seq raised before tail_off moves: the frames between are retired; a reader
//     starting at the tail skips committed frames numbered below oldest_seq.
//   - a committed frame beyond newest_seq is not delivered until newest_seq names it.
//   - oldest_seq == newest_seq with tail_off still at an old frame: the ring is being emptied
//     for that one frame, which is being written over the retired ones; a reader from the tail
//     waits for tail_off to name it instead of taking what it meets there for damage.
// A reader's header may be older than what it then finds in the ring (an appender can retire
// a frame and start overwriting it between the two), never older than what it found there
// before: an entry is damaged only when two looks under the same header find it invalid.
// Frames about to be overwritten are retired (oldest_seq raised past them) before the first
// overwriting store, so a reader's re-check after copying a frame sees that it was evicted.
//
// A crash between any two stores leaves one of those prefix states. Each passes the checks of
// opening, and the next appender (or a read-write open) finishes or undoes the dead append
// under the append lock: see recovery.h, which also recovers the states that the store order
// of builds before commit 9d73fe9 could leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qrl {

// Regions.
inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint64_t kHeaderFieldsSize = 104;
inline constexpr uint64_t kIndexOffset = kHeaderSize;
inline constexpr uint64_t kIndexEntrySize = 16;

// Header identity.
inline constexpr char kPoolMagic[4] = {'Q', 'R', 'L', 'N'};
inline constexpr uint32_t kPoolVersion = 3;
inline constexpr uint8_t kLittleEndian = 1;

namespace header_off {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kEndianness = 8;
inline constexpr size_t kFileSize = 16;
inline constexpr size_t kIndexOffset = 24;
inline constexpr size_t kIndexCapacity = 32;
inline constexpr size_t kRingOffset = 40;
inline constexpr size_t kRingSize = 48;
inline constexpr size_t kReserved = 56;
inline constexpr size_t kHeadOff = 64;
inline constexpr size_t kTailOff = 72;
inline constexpr size_t kTailNextOff = 80;
inline constexpr size_t kOldestSeq = 88;
inline constexpr size_t kNewestSeq = 96;
inline constexpr size_t kWakeWord = 104;  // u32, 4-byte aligned as a futex word must be
inline constexpr size_t kWaiters = 108;   // u32, older builds' followers
inline constexpr size_t kWaitRequests = 112;  // u32
inline constexpr size_t kCrowd = 116;         // u32
inline constexpr size_t kWatchUntil = 120;    // u64, 8-byte aligned
inline constexpr size_t kAppendLock = 128;       // u32 futex word: 0, or owner thread | contended
inline constexpr size_t kAppendLockOwner = 132;  // u32 thread id the owner wrote after taking it
inline constexpr size_t kAppendLockStart = 136;  // u64 that thread's start time
}  // namespace header_off

namespace index_off {
inline constexpr size_t kSeq = 0;
inline constexpr size_t kFrameOff = 8;
}  // namespace index_off

// The file offset of the index slot for `seq`, or nullopt when the header's numbers put it
// outside the first `map_len` bytes (or overflow): only a damaged header does.
inline std::optional<uint64_t> index_slot_offset(uint64_t index_offset, uint64_t index_capacity,
                                                 uint64_t seq, uint64_t map_len) {
  if (index_capacity == 0) return std::nullopt;
  const uint64_t rel = (seq % index_capacity) * kIndexEntrySize;
  if (index_offset > UINT64_MAX - rel) return std::nullopt;
  const uint64_t slot = index_offset + rel;
  if (slot > map_len || map_len - slot < kIndexEntrySize) return std::nullopt;
  return slot;
}

// Frames.
inline constexpr uint64_t kFrameHeaderSize = 64;
inline constexpr uint64_t kCommitMarkerSize = 8;
// Header and commit marker: the bytes a frame needs beyond its payload, before padding.
inline constexpr uint64_t kFrameOverhead = kFrameHeaderSize + kCommitMarkerSize;
inline constexpr uint64_t kFrameAlign = 8;
// An entry (frame or wrap marker) needs a whole frame header; less room than this before the
// end of the ring is a gap.
inline constexpr uint64_t kMinEntrySize = kFrameHeaderSize;
inline constexpr uint64_t kMaxPayload = uint64_t{1} << 28;  // whatever the ring size
inline constexpr uint32_t kPayloadLenXorMask = 0xFFFFFFFFu;
inline constexpr char kFrameMagic[4] = {'F', 'R', 'M', '1'};
inline constexpr char kCommitMarker[8] = {'Q', 'R', 'L', 'N', 'C', 'M', 'I', 'T'};

enum class FrameState : uint32_t { Empty = 0, Writing = 1, Committed = 2, Wrap = 3 };
inline constexpr uint32_t kFrameStateCount = 4;

namespace frame_off {
inline constexpr size_t kMagic = 0;
inline constexpr size_t kState = 4;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kSeq = 16;
inline constexpr size_t kTimestamp = 24;
inline constexpr size_t kPayloadLen = 32;
inline constexpr size_t kPayloadLenXor = 36;
inline constexpr size_t kReserved = 40;  // 24 bytes, written as zero
}  // namespace frame_off

// Length of a frame carrying n payload bytes: header, payload and commit marker, padded to 8.
// n must not exceed UINT64_MAX - kMaxFrameLengthInput.
inline constexpr uint64_t kMaxFramePadding = kFrameAlign - 1;
constexpr uint64_t frame_length(uint64_t n) {
  return (n + kFrameOverhead + kMaxFramePadding) & ~(kFrameAlign - 1);
}
inline constexpr uint64_t kMaxFrameLengthInput = kFrameOverhead + kMaxFramePadding;

// Largest payload that a frame header may declare in a ring of ring_size bytes.
constexpr uint64_t max_payload_for_ring(uint64_t ring_size) {
  uint64_t room = ring_size < kFrameOverhead ? 0 : ring_size - kFrameOverhead;
  return room < kMaxPayload ? room : kMaxPayload;
}

// Whether an entry can start at ring offset off, or the rest of the ring is a gap.
constexpr bool is_gap(uint64_t off, uint64_t ring_size) {
  return off > ring_size || ring_size - off < kMinEntrySize;
}

}  // namespace qrl
