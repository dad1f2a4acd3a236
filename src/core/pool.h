// One open pool file: its path, a descriptor and a shared mapping of the whole file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/append_wake.h"
#include "core/frame_ref.h"
#include "core/hole_cover.h"
#include "core/notify.h"
#include "core/pool_header.h"
#include "core/pool_info.h"
#include "core/result.h"

namespace qrl {

struct PoolOptions {
  uint64_t file_size = 0;
  // Number of index entries; derived from file_size when absent.
  std::optional<uint32_t> index_capacity;
  // Permission bits (at most 0777), applied as given; absent: 0666 less the umask.
  std::optional<uint32_t> mode = std::nullopt;
  // Group of the new file; absent: the creator's.
  std::optional<uint32_t> group_id = std::nullopt;
};

enum class Durability : uint8_t { Fast = 0, Flush = 1 };

struct AppendOptions {
  uint64_t timestamp_ns = 0;
  Durability durability = Durability::Fast;
};

// Index capacity chosen for a file size when none is given.
uint32_t default_index_capacity(uint64_t file_size);

class Pool {
 public:
  // Never replaces an existing file: another process may have it mapped. Reserves the
  // file's blocks, so that no append meets a full file system through the mapping.
  static Result<Pool> create(std::string_view path, const PoolOptions& options);
  // Read-write where the file allows it; otherwise (permissions, a read-only file system, or
  // no space for the blocks of a sparse file) read-only, where reads work and appends fail
  // with Permission, or with Io "no space ..." for the last. Reads of a sparse file never
  // fault in its holes (hole_cover.h).
  static Result<Pool> open(std::string_view path);

  Pool(Pool&& other) noexcept;
  Pool& operator=(Pool&& other) noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Stores one payload as a new frame and returns its sequence number. Any number of threads
  // may append through one Pool at once (they take turns inside the process), and appenders
  // of any Pool or process serialise on the file lock.
  Result<uint64_t> append_with_options(std::span<const uint8_t> payload, AppendOptions options);

  // The committed frame with that sequence number, through the index when it can and by a
  // search of the ring otherwise (ring_search.h: O(log n) probes, whatever the index size).
  // Fails with NotFound "message not found" (seq set).
  Result<FrameRef> get(uint64_t seq) const;

  // Call after copying or decoding a FrameRef's payload: succeeds when the frame still carries
  // its number in state Committed and the pool has not evicted it, so the copy is intact.
  // Fails with NotFound "message not found" and the frame's seq otherwise; discard the copy
  // (a stream treats that as a Reset, see Cursor::drop_torn_frame).
  Status recheck(const FrameRef& frame) const;

  Result<PoolInfo> info() const;

  // Followers' wake-up (append_wake.h): read the word before looking at the ring, then wait
  // for it to change when nothing new was there. A read-only Pool cannot ask to be woken.
  uint32_t wake_word() const;
  WakeWait wait_for_append(uint32_t seen, std::chrono::nanoseconds timeout,
                           std::chrono::nanoseconds spin = {}) const;

  // Lets the mapping of a Pool opened read-only over holes see what has since been written
  // into them. Followers call it while they wait, from any thread; it costs nothing for other
  // pools. True when some page was mapped again.
  bool map_filled_holes();

  // Under the append lock, finishes or undoes what an appender that died mid-append left
  // (recovery.h). Every append does this first; open does it when the header needs it.
  Status recover();

  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }
  // Whether appends through this Pool wake a follower even when none asked to be: the file's
  // mode (read at opening) lets users read it who cannot write it, and so cannot ask.
  bool wakes_always() const { return wakes_always_; }
  int fd() const { return fd_; }
  std::span<const uint8_t> mapped_bytes() const { return {map_, map_len_}; }
  // Set at open/create and refreshed by every append through this object. Readers decode the
  // header in the mapping afresh instead.
  const PoolHeader& cached_header() const { return header_; }

 private:
  Pool(std::string path, int fd, uint8_t* map, size_t map_len, const PoolHeader& header);
  void release();
  // The append under the locks; `published` is set once the header names the new frame.
  Result<uint64_t> append_locked(std::span<const uint8_t> payload, AppendOptions options,
                                 bool& published);

  std::string path_;
  bool writable_ = true;
  bool wakes_always_ = false;
  // Set when a read-write open found no space for the file's blocks and fell back to reading.
  int no_space_code_ = 0;
  // Holes of the file covered by zero pages in a mapping that is only read (hole_cover.h).
  std::vector<CoveredRange> covered_;
  // The file lock belongs to the open file, which all threads of this Pool share: they take
  // turns on this first. Held by pointer so that a Pool can move.
  std::unique_ptr<std::mutex> append_mutex_ = std::make_unique<std::mutex>();
  int fd_ = -1;
  uint8_t* map_ = nullptr;
  size_t map_len_ = 0;
  PoolHeader header_;
  Notifier notifier_;  // posts after each append through this object
};

}  // namespace qrl
