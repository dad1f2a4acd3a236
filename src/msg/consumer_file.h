// The consumers file: durable consumer state kept beside a pool, in "<pool path>.consumers".
// The pool file is never touched by it.
//
// All integers are little-endian u64 unless said otherwise; all offsets are file offsets.
//
//   0     file header (64 bytes)
//           0 "QRLNCONS"   8 version (u32, 1)   12 endianness (u32, 1)
//           16 used_len: bytes in use; records are allocated at its end, and the file is
//              at least this long
//           24 dir_capacity (56)   32 journal_count (0: no transaction in flight)
//   64    journal: 32 entries {file offset, value} of the transaction in flight
//   576   the lock: a process-shared robust pthread mutex (up to 448 bytes)
//   1024  directory: 56 entries of 128 bytes
//           0 state (0 free, 1 live)   8 record_off   16 record_len   24 name_len
//           32 name (64 bytes, not NUL-terminated)
//   8192  consumer records, one per consumer ever added (space is not reused)
//
// Consumer record (record_len = 256 + max_ack_pending * 32):
//   options, fixed at creation:
//     0 start_kind (0 oldest, 1 new, 2 seq, 3 time)   8 start_value   16 ack_wait_ns
//     24 max_deliver (0: unlimited)   32 max_ack_pending   40 ack_policy (0 explicit, 1 none)
//     48 created_ns
//   state:
//     64 claim_seq: first number not yet delivered to anyone
//     72 ack_floor: every number below it is acknowledged (or lost, or terminated)
//     80 delivered  88 acked  96 redelivered  104 lost  112 terminated (counters)
//     120 pending_count  128 unreported lost count  136 its first  144 its last number
//     152 deadline_hint: no pending deadline lies before it (a lower bound, maybe stale)
//   256 pending table, max_ack_pending entries of 32 bytes; number s lives in slot
//       s mod max_ack_pending:
//     0 seq (0: free)   8 deadline_ns   16 deliveries (low u32) | holder pid (high u32)
//     24 first_delivered_ns
//
// Why a window: claims stop while claim_seq - ack_floor reaches max_ack_pending, so every
// pending number lies in [ack_floor, ack_floor + max_ack_pending) and owns its slot: finding,
// adding and removing an entry is one slot, with no search and no probing.
//
// Every change is made under the file's own mutex (never the pool's append lock, so consumers
// never slow appends); making the file is serialised by an flock. A robust mutex because its
// holder may die: the next locker is told and replays the journal. Readers that cannot write
// the file read it without the lock and may see a change half made. A change touching several words is a
// transaction: its words and values are written to the journal, journal_count published,
// the words applied, journal_count cleared. A process dying at any store leaves either no
// published journal (nothing happened) or one that the next locker applies again (values
// are absolute, so applying twice is harmless). Whatever is read under the lock is therefore
// the state after some whole number of transactions.
//
// Times are wall-clock nanoseconds (deadlines must mean the same in every process and after
// a restart).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qrl {

namespace consumer_format {
inline constexpr char kMagic[8] = {'Q', 'R', 'L', 'N', 'C', 'O', 'N', 'S'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kLittleEndian = 1;

inline constexpr uint64_t kVersionOff = 8;
inline constexpr uint64_t kEndiannessOff = 12;
inline constexpr uint64_t kUsedLenOff = 16;
inline constexpr uint64_t kDirCapacityOff = 24;
inline constexpr uint64_t kJournalCountOff = 32;

inline constexpr uint64_t kJournalOff = 64;
// A process-shared, robust pthread mutex (the C library's layout, 40 bytes on glibc x86-64): a
// holder that dies releases it to the next locker, which finishes its journal.
inline constexpr uint64_t kMutexOff = 576;
inline constexpr uint64_t kJournalCapacity = 32;
inline constexpr uint64_t kDirOff = 1024;
inline constexpr uint64_t kDirEntrySize = 128;
inline constexpr uint64_t kDirCapacity = 56;
inline constexpr uint64_t kRecordsOff = 8192;
static_assert(kJournalOff + kJournalCapacity * 16 <= kMutexOff);
static_assert(kDirOff + kDirCapacity * kDirEntrySize == kRecordsOff);
static_assert(kMutexOff + sizeof(pthread_mutex_t) <= kDirOff && kMutexOff % 8 == 0);

namespace dir {
inline constexpr uint64_t kState = 0;
inline constexpr uint64_t kRecordOff = 8;
inline constexpr uint64_t kRecordLen = 16;
inline constexpr uint64_t kNameLen = 24;
inline constexpr uint64_t kName = 32;
inline constexpr uint64_t kNameMax = 64;
inline constexpr uint64_t kLive = 1;
}  // namespace dir

namespace rec {
inline constexpr uint64_t kStartKind = 0;
inline constexpr uint64_t kStartValue = 8;
inline constexpr uint64_t kAckWait = 16;
inline constexpr uint64_t kMaxDeliver = 24;
inline constexpr uint64_t kMaxAckPending = 32;
inline constexpr uint64_t kAckPolicy = 40;
inline constexpr uint64_t kCreated = 48;
inline constexpr uint64_t kClaimSeq = 64;
inline constexpr uint64_t kAckFloor = 72;
inline constexpr uint64_t kDelivered = 80;
inline constexpr uint64_t kAcked = 88;
inline constexpr uint64_t kRedelivered = 96;
inline constexpr uint64_t kLost = 104;
inline constexpr uint64_t kTerminated = 112;
inline constexpr uint64_t kPendingCount = 120;
inline constexpr uint64_t kUnreportedCount = 128;
inline constexpr uint64_t kUnreportedFirst = 136;
inline constexpr uint64_t kUnreportedLast = 144;
inline constexpr uint64_t kDeadlineHint = 152;
inline constexpr uint64_t kTableOff = 256;
inline constexpr uint64_t kEntrySize = 32;
// Entry fields.
inline constexpr uint64_t kEntrySeq = 0;
inline constexpr uint64_t kEntryDeadline = 8;
inline constexpr uint64_t kEntryDeliveries = 16;
inline constexpr uint64_t kEntryFirstDelivered = 24;
}  // namespace rec

inline constexpr uint64_t kMaxAckPendingLimit = uint64_t{1} << 20;

constexpr uint64_t record_len(uint64_t max_ack_pending) {
  return rec::kTableOff + max_ack_pending * rec::kEntrySize;
}
}  // namespace consumer_format

// The path of the consumers file of the pool at `pool_path`.
std::string consumers_path(std::string_view pool_path);

// Where a consumer's record lies, from its directory entry.
struct ConsumerSlot {
  uint64_t dir_index = 0;
  uint64_t record_off = 0;
  uint64_t max_ack_pending = 0;
};

class ConsumerFile;

// A change of several words, applied all or nothing (see the journal above).
class Transaction {
 public:
  explicit Transaction(ConsumerFile& file) : file_(file) {}
  // Later sets of the same word replace earlier ones.
  void set(uint64_t off, uint64_t value);
  bool full() const { return words_.size() + 1 >= consumer_format::kJournalCapacity; }
  bool empty() const { return words_.empty(); }
  void commit();

 private:
  ConsumerFile& file_;
  std::vector<std::pair<uint64_t, uint64_t>> words_;
};

// One open consumers file: a descriptor, the lock and a mapping that follows the file's
// growth. Every read and write of the mapping happens under the lock and is bounds-checked.
class ConsumerFile {
 public:
  // Opens the consumers file of a pool. `create`: make it when missing, with the mode and
  // owner of the pool file (`pool_fd`); otherwise a missing file is NotFound.
  static Result<ConsumerFile> open(std::string_view pool_path, int pool_fd, bool create);

  ConsumerFile(ConsumerFile&& other) noexcept;
  ConsumerFile& operator=(ConsumerFile&& other) noexcept;
  ConsumerFile(const ConsumerFile&) = delete;
  ConsumerFile& operator=(const ConsumerFile&) = delete;
  ~ConsumerFile();

  // Takes the lock (only a writer can), follows the file's growth, checks the header and
  // finishes a transaction left in the journal by a dead process.
  Status lock();
  void unlock();

  // Under the lock.
  Result<std::optional<ConsumerSlot>> find(std::string_view name) const;
  // A live entry's slot, or NotFound when it was removed (or replaced) meanwhile.
  Status still_live(const ConsumerSlot& slot) const;
  Result<std::vector<std::pair<std::string, ConsumerSlot>>> entries() const;
  // Allocates and initialises a record and publishes its directory entry.
  Result<ConsumerSlot> add(std::string_view name, std::span<const uint64_t> options,
                           uint64_t max_ack_pending, uint64_t claim_seq);
  Status remove(const ConsumerSlot& slot);

  // Words of the mapping; `off` must have been checked to lie inside (records and directory
  // entries are, once find() accepted them).
  uint64_t load(uint64_t off) const;
  void store(uint64_t off, uint64_t value);

  bool writable() const { return writable_; }
  const std::string& path() const { return path_; }
  uint64_t used_len() const;

 private:
  ConsumerFile(std::string path, int fd, bool writable) : path_(std::move(path)), fd_(fd), writable_(writable) {}
  void release();
  Status remap(uint64_t len);
  Status initialise();
  Status follow_growth();
  Status map_header();
  // A lock held longer than this is taken for a damaged lock (holders keep it microseconds).
  static constexpr int kLockPatienceSeconds = 5;
  Status check_header() const;
  Status replay_journal();
  Result<ConsumerSlot> slot_of(uint64_t index) const;
  Error corrupt(std::string_view message) const;

  std::string path_;
  int fd_ = -1;
  bool writable_ = true;
  bool locked_ = false;
  // The header (and the mutex in it) mapped once, at a place that never moves; map_ follows
  // the file's growth.
  uint8_t* header_ = nullptr;
  uint8_t* map_ = nullptr;
  size_t map_len_ = 0;
};

// Consumer names follow pool names: 1 to 64 bytes of UTF-8, no "/" and no NUL.
Status check_consumer_name(std::string_view name);

}  // namespace qrl
