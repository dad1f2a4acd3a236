// Pool::append_with_options: the only operation that changes a pool after creation.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "core/append_lock.h"
#include "core/append_mutex.h"
#include "core/append_wake.h"
#include "core/frame_header.h"
#include "core/notify.h"
#include "core/plan.h"
#include "core/pool_format.h"
#include "core/recovery.h"
#include "core/pool.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

Result<uint64_t> index_slot_or_error(const PoolHeader& h, uint64_t seq, size_t map_len) {
  const std::optional<uint64_t> slot =
      index_slot_offset(h.index_offset, h.index_capacity, seq, map_len);
  if (!slot) return make_error(ErrorKind::Corrupt, "index slot out of bounds");
  return *slot;
}

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// msync wants a page-aligned start; widen [off, off + len) to whole pages.
Status flush_range(uint8_t* map, uint64_t off, uint64_t len, const char* message,
                   const std::string& path) {
  uint64_t start = off & ~(page_size() - 1);
  if (::msync(map + start, off + len - start, MS_SYNC) != 0) {
    return Error::make(ErrorKind::Io).with_message(message).with_path(path).with_source(
        OsErrorCause(errno));
  }
  return ok_status();
}

}  // namespace

Result<uint64_t> Pool::append_with_options(std::span<const uint8_t> payload, AppendOptions options) {
  if (no_space_code_ != 0) {
    return Error::make(ErrorKind::Io)
        .with_message("no space for the pool's blocks; it is open for reading only")
        .with_path(path_)
        .with_source(OsErrorCause(no_space_code_));
  }
  if (!writable_) {
    return Error::make(ErrorKind::Permission).with_message("pool opened read-only").with_path(path_);
  }
  bool published = false;
  Result<uint64_t> seq = append_locked(payload, options, published);
  // After the lock is released, so that other appenders never wait for a wake-up; after the
  // publish, so that a woken follower finds the frame (also when a flush then failed). A
  // crash before this costs followers a late wake-up: they see the frame at their poll.
  if (published) wake_followers(map_, map_len_, wakes_always_);
  return seq;
}

Result<uint64_t> Pool::append_locked(std::span<const uint8_t> payload, AppendOptions options,
                                     bool& published) {
  std::lock_guard<std::mutex> turn(*append_mutex_);
  // The mapping's lock first, so that appenders queue there one at a time; the file lock then
  // finds no other appender of this build, only older ones. Released in the reverse order.
  const AppendMutex in_mapping = AppendMutex::acquire(map_);
  QRLN_TRY_ASSIGN(AppendLock lock, AppendLock::acquire(fd_, path_));
  const std::span<const uint8_t> mapping = mapped_bytes();

  QRLN_TRY_ASSIGN(header_, PoolHeader::decode(mapping));
  // A previous appender may have died between two of its stores: finish or undo its work
  // before planning on top of it.
  const RecoveryPlan recovery = plan_recovery(header_, mapping);
  if (recovery.needed()) {
    apply_recovery(map_, header_, recovery);
    header_ = recovery.header;
  }
  QRLN_TRY_ASSIGN(AppendPlan plan, plan_append(header_, mapping, payload.size()));
  const uint64_t n = payload.size();
  if (n > UINT64_MAX - kMaxFrameLengthInput) {
    return make_error(ErrorKind::Corrupt, "frame length overflow");
  }
  if (plan.frame_len != frame_length(n)) {
    return make_error(ErrorKind::Corrupt, "append plan length mismatch");
  }
  // Nothing below may write outside the mapping, whatever the mapped header says: hold it to
  // the checks a header must pass at open, against the length actually mapped.
  QRLN_TRY(header_.validate(map_len_));

  using shared::store_release_u64;
  uint8_t* ring = map_ + header_.ring_offset;
  const PoolHeader& next = plan.header;
  // The ring will hold only the new frame: it was empty, or every live frame gives way.
  const bool alone = header_.empty() || plan.empties;

  // Header fields are stored in the reverse order of the readers' loads (newest_seq,
  // oldest_seq, tail_off, head_off), so that any mix a reader loads is a prefix of these
  // stores; tail_next_off, which only appenders read, goes last. The comments name what a
  // reader, and a crash, can see after each store (recovery.h finishes each crash state).
  //
  // 1. Retire what the frame will overwrite, before the first overwriting store, so that a
  //    reader copying one of those frames sees on its re-check that oldest_seq passed it.
  if (plan.empties) {
    // newest_seq first, so that oldest_seq may pass every old frame without exceeding it:
    // - newest_seq counts the new frame, not yet written: a reader at the head waits for it;
    //   a crash leaves that number unused (the next append takes the one after).
    store_release_u64(map_ + header_off::kNewestSeq, next.newest_seq);
    // - every old frame is retired; a reader from the tail steps over them to the head. A
    //   crash leaves a ring of retired frames, which recovery empties.
    store_release_u64(map_ + header_off::kOldestSeq, next.oldest_seq);
    shared::writer_fence();
  } else if (plan.evicts) {
    // - the evicted frames are retired; a reader from the tail steps over them. A crash
    //   leaves them in front of the tail, where recovery steps over them too.
    store_release_u64(map_ + header_off::kOldestSeq, next.oldest_seq);
    // - the tail is the new oldest frame; tail_next_off may still name the entry after the
    //   old one, which recovery recomputes.
    if (next.tail_off != header_.tail_off) store_release_u64(map_ + header_off::kTailOff, next.tail_off);
    if (next.tail_next_off != header_.tail_next_off) {
      store_release_u64(map_ + header_off::kTailNextOff, next.tail_next_off);
    }
    shared::writer_fence();
  }

  // 2. The frame, outside the live region: header with state Writing, payload, commit marker,
  //    header with state Committed. A reader that loads state Committed (acquire) sees the
  //    payload and marker stored before it; until newest_seq counts the frame, no reader
  //    takes it. A crash leaves a frame that the next append overwrites.
  if (plan.wrap_marker) FrameHeader::wrap_marker().store(ring + plan.wrap_off);
  uint8_t* frame = ring + plan.frame_off;
  const uint32_t len32 = static_cast<uint32_t>(n);
  FrameHeader::for_payload(plan.seq, options.timestamp_ns, len32, FrameState::Writing).store(frame);
  shared::copy_in(frame + kFrameHeaderSize, payload.data(), n);
  shared::copy_in(frame + kFrameHeaderSize + n, kCommitMarker, kCommitMarkerSize);
  FrameHeader::for_payload(plan.seq, options.timestamp_ns, len32, FrameState::Committed).store(frame);

  if (header_.index_capacity != 0) {
    QRLN_TRY_ASSIGN(uint64_t slot, index_slot_or_error(header_, plan.seq, map_len_));
    store_release_u64(map_ + slot + index_off::kSeq, plan.seq);
    store_release_u64(map_ + slot + index_off::kFrameOff, plan.frame_off);
  }

  // 3. Publish.
  if (alone) {
    if (!plan.empties) {
      // Into an empty ring: nothing was retired first.
      // - newest_seq counts the frame at the head while the ring still reads as empty;
      //   recovery takes it as the first frame.
      store_release_u64(map_ + header_off::kNewestSeq, next.newest_seq);
      // - the ring holds the one frame at the tail (offsets still equal: read as full); a
      //   reader takes it from the tail, recovery moves the head past it.
      store_release_u64(map_ + header_off::kOldestSeq, next.oldest_seq);
    }
    // - the tail moves to the frame (it differs after a wrap); a reader from the tail takes
    //   it, and recovery moves the head past it.
    if (next.tail_off != header_.tail_off) store_release_u64(map_ + header_off::kTailOff, next.tail_off);
  } else {
    // - newest_seq counts the frame that starts at the head; a reader expecting it takes it
    //   there, recovery moves the head past it.
    store_release_u64(map_ + header_off::kNewestSeq, next.newest_seq);
  }
  // - the head moves past the frame: the steady state, but for tail_next_off.
  store_release_u64(map_ + header_off::kHeadOff, next.head_off);
  if (alone && next.tail_next_off != header_.tail_next_off) {
    store_release_u64(map_ + header_off::kTailNextOff, next.tail_next_off);
  }
  header_ = next;
  published = true;

  if (options.durability == Durability::Flush) {
    QRLN_TRY(flush_range(map_, header_.ring_offset + plan.frame_off, plan.frame_len,
                         "failed to flush frame", path_));
    if (plan.wrap_marker) {
      QRLN_TRY(flush_range(map_, header_.ring_offset + plan.wrap_off, kFrameHeaderSize,
                           "failed to flush wrap marker", path_));
    }
    if (header_.index_capacity != 0) {
      QRLN_TRY_ASSIGN(uint64_t slot, index_slot_or_error(header_, plan.seq, map_len_));
      QRLN_TRY(flush_range(map_, slot, kIndexEntrySize, "failed to flush index slot", path_));
    }
    QRLN_TRY(flush_range(map_, 0, kHeaderSize, "failed to flush header", path_));
  }

  // Best effort, still under the lock so that posts follow the order of appends.
  (void)notifier_.post(path_);
  return plan.seq;
}

}  // namespace qrl
