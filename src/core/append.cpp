// Pool::append_with_options: the only operation that changes a pool after creation.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "core/append_lock.h"
#include "core/frame_header.h"
#include "core/notify.h"
#include "core/plan.h"
#include "core/pool.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

Result<uint64_t> index_slot_offset(const PoolHeader& h, uint64_t seq, size_t map_len) {
  uint64_t rel = (seq % h.index_capacity) * kIndexEntrySize;
  if (h.index_offset > UINT64_MAX - rel) {
    return make_error(ErrorKind::Corrupt, "index slot calculation overflow");
  }
  uint64_t slot = h.index_offset + rel;
  if (!shared::range_inside(slot, kIndexEntrySize, map_len)) {
    return make_error(ErrorKind::Corrupt, "index slot out of bounds");
  }
  return slot;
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
  QRLN_TRY_ASSIGN(AppendLock lock, AppendLock::acquire(fd_, path_));
  const std::span<const uint8_t> mapping = mapped_bytes();

  QRLN_TRY_ASSIGN(header_, PoolHeader::decode(mapping));
  QRLN_TRY_ASSIGN(AppendPlan plan, plan_append(header_, mapping, payload.size()));
  const uint64_t n = payload.size();
  if (n > UINT64_MAX - 80) return make_error(ErrorKind::Corrupt, "frame length overflow");
  if (plan.frame_len != frame_length(n)) {
    return make_error(ErrorKind::Corrupt, "append plan length mismatch");
  }
  // Nothing below may write outside the mapping, whatever the mapped header says: hold it to
  // the checks a header must pass at open, against the length actually mapped.
  QRLN_TRY(header_.validate(map_len_));

  uint8_t* ring = map_ + header_.ring_offset;
  const PoolHeader& next = plan.header;

  // Frames about to be overwritten are still named live by the header. Retire them first, so
  // that a reader copying one of them sees oldest_seq pass it on its re-check, and so that an
  // appender dying mid-write leaves its half-written frame outside the live region rather than
  // at its tail. Either state of the header passes every open check.
  if (plan.evicts) {
    using shared::store_release_u64;
    if (plan.empties) {
      // The ring empties: announce that before moving the offsets together.
      store_release_u64(map_ + header_off::kOldestSeq, 0);
      store_release_u64(map_ + header_off::kHeadOff, plan.frame_off);
      store_release_u64(map_ + header_off::kTailOff, plan.frame_off);
      store_release_u64(map_ + header_off::kTailNextOff, plan.frame_off);
    } else {
      store_release_u64(map_ + header_off::kTailOff, next.tail_off);
      store_release_u64(map_ + header_off::kTailNextOff, next.tail_next_off);
      store_release_u64(map_ + header_off::kOldestSeq, next.oldest_seq);
    }
    shared::writer_fence();
  }

  if (plan.wrap_marker) FrameHeader::wrap_marker().store(ring + plan.wrap_off);

  // Writing header, payload, commit marker, Committed header: a reader that loads state 2
  // (acquire) sees the payload and marker stored before it.
  uint8_t* frame = ring + plan.frame_off;
  const uint32_t len32 = static_cast<uint32_t>(n);
  FrameHeader::for_payload(plan.seq, options.timestamp_ns, len32, FrameState::Writing).store(frame);
  shared::copy_in(frame + kFrameHeaderSize, payload.data(), n);
  shared::copy_in(frame + kFrameHeaderSize + n, kCommitMarker, kCommitMarkerSize);
  FrameHeader::for_payload(plan.seq, options.timestamp_ns, len32, FrameState::Committed).store(frame);

  if (header_.index_capacity != 0) {
    QRLN_TRY_ASSIGN(uint64_t slot, index_slot_offset(header_, plan.seq, map_len_));
    shared::store_release_u64(map_ + slot, plan.seq);
    shared::store_release_u64(map_ + slot + 8, plan.frame_off);
  }

  // Only now does the header name the new frame: whoever reads the new head or newest_seq
  // finds the frame committed and indexed.
  next.store(map_);
  header_ = next;

  if (options.durability == Durability::Flush) {
    QRLN_TRY(flush_range(map_, header_.ring_offset + plan.frame_off, plan.frame_len,
                         "failed to flush frame", path_));
    if (plan.wrap_marker) {
      QRLN_TRY(flush_range(map_, header_.ring_offset + plan.wrap_off, kFrameHeaderSize,
                           "failed to flush wrap marker", path_));
    }
    if (header_.index_capacity != 0) {
      QRLN_TRY_ASSIGN(uint64_t slot, index_slot_offset(header_, plan.seq, map_len_));
      QRLN_TRY(flush_range(map_, slot, kIndexEntrySize, "failed to flush index slot", path_));
    }
    QRLN_TRY(flush_range(map_, 0, kHeaderSize, "failed to flush header", path_));
  }

  // Best effort, still under the lock so that posts follow the order of appends.
  (void)notifier_.post(path_);
  return plan.seq;
}

}  // namespace qrl
