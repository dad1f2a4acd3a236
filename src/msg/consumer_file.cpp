/*
 * Opens, locks and edits the memory-mapped file that holds consumer state beside a pool. open()
 * only obtains a descriptor; the first lock() sets up a new file and maps it, and every successful
 * lock() leaves the mapping in step with growth by other processes and, for a writer, any leftover
 * journal applied. Lookups, add(), remove() and a Transaction's commit() belong between lock() and
 * unlock(), and they address words by file offset because the mapping may move. A descriptor that
 * cannot write takes no mutex and only reads.
 */
#include "msg/consumer_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/utf8.h"
#include "core/fd_guard.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace cf = consumer_format;

namespace {

Error os_error(ErrorKind kind, const std::string& path, int code) {
  return Error::make(kind).with_path(path).with_source(OsErrorCause(code));
}

// A read-only file system counts as a permission problem, in line with the fallback in open(),
// which treats the same three codes alike.
ErrorKind kind_of_errno(int code) {
  if (code == EACCES || code == EPERM || code == EROFS) return ErrorKind::Permission;
  if (code == ENOENT) return ErrorKind::NotFound;
  return ErrorKind::Io;
}

// Entry 0 starts at 1024 and entry 55 at 1024 + 55 * 128 = 8064, so the last one ends exactly
// where the records begin. The index is not checked here.
uint64_t dir_entry(uint64_t index) { return cf::kDirOff + index * cf::kDirEntrySize; }

}  // namespace

std::string consumers_path(std::string_view pool_path) {
  std::string out(pool_path);
  out.append(".consumers");
  return out;
}

Status check_consumer_name(std::string_view name) {
  if (name.empty()) return make_error(ErrorKind::Usage, "consumer name is empty");
  // The limit is in bytes, not characters: 64 bytes fill the entry's name field exactly, which
  // works because the length is stored apart and no NUL is needed.
  if (name.size() > cf::dir::kNameMax) {
    return make_error(ErrorKind::Usage, "consumer name is longer than 64 bytes");
  }
  if (!is_valid_utf8(name)) return make_error(ErrorKind::Usage, "consumer name is not valid UTF-8");
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return make_error(ErrorKind::Usage, "consumer name must not contain path separators");
  }
  return ok_status();
}

// --- Transaction ----------------------------------------------------------------------------

void Transaction::set(uint64_t off, uint64_t value) {
  // Replacing in place keeps each offset in the list once, so the order in which words are applied
  // cannot matter and a word set repeatedly takes one journal entry.
  for (auto& w : words_) {
    if (w.first == off) {
      w.second = value;
      return;
    }
  }
  words_.emplace_back(off, value);
}

// The caller keeps the list within the journal's 32 entries, for which full() exists: a 33rd pair
// would start at 64 + 32 * 16 = 576, where the mutex lies. The lock must be held throughout, since
// the file has a single journal.
void Transaction::commit() {
  if (words_.empty()) return;
  // The journal is complete before its count is published, and the count is cleared only
  // after every word is applied: a crash anywhere leaves nothing or a replayable journal.
  uint64_t at = cf::kJournalOff;
  for (const auto& [off, value] : words_) {
    file_.store(at, off);
    file_.store(at + 8, value);
    at += 16;
  }
  file_.store(cf::kJournalCountOff, words_.size());
  for (const auto& [off, value] : words_) file_.store(off, value);
  file_.store(cf::kJournalCountOff, 0);
  words_.clear();
}

// --- ConsumerFile ---------------------------------------------------------------------------

Result<ConsumerFile> ConsumerFile::open(std::string_view pool_path, int pool_fd, bool create) {
  // Nothing is mapped or checked yet, so a file that was just created is still empty when this
  // returns; the first lock() gives it its header.
  std::string path = consumers_path(pool_path);
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    struct stat st;
    if (::fstat(pool_fd, &st) != 0) return os_error(ErrorKind::Io, path, errno);
    const mode_t mode = st.st_mode & 0666;
    // O_EXCL lets one creator win. A process that loses the race gets EEXIST and opens the
    // winner's file instead, leaving its mode and owner alone.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The pool's mode, not narrowed by the umask, and its owner where we may give it:
      // whoever may use the pool may use its consumers.
      (void)::fchmod(fd, mode);
      if (::geteuid() == 0 || st.st_gid != ::getegid()) (void)::fchown(fd, st.st_uid, st.st_gid);
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
  }
  // Falling back to read-only is for callers that only want to look; one that asked for creation
  // needs to write and gets the Permission error.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS) && !create) {
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    // errno is saved first, because building the error may make calls that change it.
    const int code = errno;
    Error err = Error::make(kind_of_errno(code));
    if (code == ENOENT) err = std::move(err).with_message("no consumers file");
    return std::move(err).with_path(path).with_source(OsErrorCause(code));
  }
  return ConsumerFile(std::move(path), fd, writable);
}

// The source is left with no descriptor, mappings or lock, so its destructor does nothing. A held
// lock moves along: the mutex stays at the same address, only the pointer to it changes hands.
ConsumerFile::ConsumerFile(ConsumerFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      writable_(other.writable_),
      locked_(std::exchange(other.locked_, false)),
      header_(std::exchange(other.header_, nullptr)),
      map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)) {}

ConsumerFile& ConsumerFile::operator=(ConsumerFile&& other) noexcept {
  if (this != &other) {
    // Whatever this object held goes first; otherwise its descriptor and mappings would leak and a
    // held mutex would stay locked.
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    writable_ = other.writable_;
    locked_ = std::exchange(other.locked_, false);
    header_ = std::exchange(other.header_, nullptr);
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
  }
  return *this;
}

ConsumerFile::~ConsumerFile() { release(); }

void ConsumerFile::release() {
  // Unlocking has to come before the unmapping, since the mutex lies inside the header mapping.
  unlock();
  if (header_ != nullptr) ::munmap(header_, cf::kRecordsOff);
  header_ = nullptr;
  if (map_ != nullptr) ::munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  locked_ = false;
}

Error ConsumerFile::corrupt(std::string_view message) const {
  return make_error(ErrorKind::Corrupt, message).with_path(path_);
}

// A word outside the mapping reads as 0, which is also what every load gives before anything is
// mapped. Code that must tell a real zero from a missing word checks the range itself.
uint64_t ConsumerFile::load(uint64_t off) const {
  if (!shared::range_inside(off, 8, map_len_)) return 0;
  return shared::load_acquire_u64(map_ + off);
}

// A store that cannot be made is dropped without a report, so add() and remove() test for write
// access up front, and add() remaps before it fills a new record.
void ConsumerFile::store(uint64_t off, uint64_t value) {
  if (!writable_ || !shared::range_inside(off, 8, map_len_)) return;
  shared::store_release_u64(map_ + off, value);
}

uint64_t ConsumerFile::used_len() const { return load(cf::kUsedLenOff); }

// The new mapping is made before the old one goes, so a failure leaves the object usable as it
// was. On success any pointer into the old mapping is dead, including one to a mutex, which is why
// the mutex is reached through header_.
Status ConsumerFile::remap(uint64_t len) {
  if (len == map_len_) return ok_status();
  if (len > SIZE_MAX) return os_error(ErrorKind::Io, path_, EFBIG);
  void* p = ::mmap(nullptr, len, writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return os_error(ErrorKind::Io, path_, errno);
  if (map_ != nullptr) ::munmap(map_, map_len_);
  map_ = static_cast<uint8_t*>(p);
  map_len_ = static_cast<size_t>(len);
  return ok_status();
}

// Runs for a file that is too short or has no magic yet, possibly one whose maker died halfway. It
// therefore starts over from zeros instead of trusting what is there, and a second death before
// the magic just leads here again.
Status ConsumerFile::initialise() {
  if (::ftruncate(fd_, static_cast<off_t>(cf::kRecordsOff)) != 0) {
    return os_error(ErrorKind::Io, path_, errno);
  }
  QRLN_TRY(remap(cf::kRecordsOff));
  shared::fill_zero(map_, cf::kRecordsOff);
  shared::store_release_u32(map_ + cf::kVersionOff, cf::kVersion);
  shared::store_release_u32(map_ + cf::kEndiannessOff, cf::kLittleEndian);
  store(cf::kUsedLenOff, cf::kRecordsOff);
  store(cf::kDirCapacityOff, cf::kDirCapacity);
  // Both attributes are needed: sharing lets other processes lock through their own mappings, and
  // robustness turns a dead holder into EOWNERDEAD for the next locker instead of a wait that ends
  // in Busy.
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(map_ + cf::kMutexOff), &attr);
  ::pthread_mutexattr_destroy(&attr);
  // The magic last: a file without it (and of the initial length) is still being made.
  uint64_t magic;
  std::memcpy(&magic, cf::kMagic, 8);
  shared::store_release_u64(map_, shared::to_le(magic));
  return ok_status();
}

// Needs at least the header mapped, which follow_growth() ensures. An unknown version is reported
// as Usage, not Corrupt, because the file may be perfectly sound.
Status ConsumerFile::check_header() const {
  if (std::memcmp(map_, cf::kMagic, 8) != 0) return corrupt("bad consumers file magic");
  const uint32_t version = shared::load_acquire_u32(map_ + cf::kVersionOff);
  if (version != cf::kVersion) {
    return make_error(ErrorKind::Usage,
                      "unsupported consumers file version " + std::to_string(version) +
                          " (supported: 1)")
        .with_path(path_);
  }
  if (shared::load_acquire_u32(map_ + cf::kEndiannessOff) != cf::kLittleEndian) {
    return corrupt("unsupported endianness");
  }
  if (load(cf::kDirCapacityOff) != cf::kDirCapacity) return corrupt("bad consumers directory");
  const uint64_t used = used_len();
  // The file may be longer than used_len, for instance after an add() that died before its commit,
  // but never shorter. Records are 256 + 32 * n bytes, so the used length stays a multiple of 8.
  if (used < cf::kRecordsOff || used > map_len_ || used % 8 != 0) {
    return corrupt("consumers file length mismatch");
  }
  return ok_status();
}

Status ConsumerFile::replay_journal() {
  const uint64_t count = load(cf::kJournalCountOff);
  if (count == 0) return ok_status();
  if (count > cf::kJournalCapacity) return corrupt("bad consumers journal");
  // Every entry is checked before one is applied, so a damaged journal changes nothing. Offset 16
  // and aligned offsets from 1024 up are accepted, which keeps a replay away from the mutex and
  // the journal itself.
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t off = load(cf::kJournalOff + i * 16);
    // Only the header's used_len, directory entries and records are ever journaled.
    const bool header_word = off == cf::kUsedLenOff;
    if ((!header_word && off < cf::kDirOff) || off % 8 != 0 ||
        !shared::range_inside(off, 8, map_len_)) {
      return corrupt("bad consumers journal");
    }
  }
  // A reader cannot apply it: it sees the state as the dead writer left it until a writer
  // comes by.
  if (!writable_) return ok_status();
  for (uint64_t i = 0; i < count; ++i) {
    store(load(cf::kJournalOff + i * 16), load(cf::kJournalOff + i * 16 + 8));
  }
  store(cf::kJournalCountOff, 0);
  return ok_status();
}

// Growth shows through the old mapping, as used_len lies in the shared header. If another process
// adds a consumer with 1000 pending slots to a fresh file, used_len goes from 8192 to 8192 + 32256
// = 40448, beyond an 8192-byte mapping, and the whole file is mapped again.
Status ConsumerFile::follow_growth() {
  // The header is always mapped once the file is made; the file grew when used_len did.
  if (map_len_ >= cf::kRecordsOff && used_len() <= map_len_) return ok_status();
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error(ErrorKind::Io, path_, errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < cf::kRecordsOff) {
    if (!writable_) return corrupt("consumers file too small");
    return initialise();
  }
  QRLN_TRY(remap(size));
  uint64_t magic;
  std::memcpy(&magic, map_, 8);
  // A full-sized header without magic means its maker died before finishing. The exact size
  // matters: a longer file may hold records, so it is left for check_header() to report as Corrupt
  // rather than wiped.
  if (magic == 0 && size == cf::kRecordsOff && writable_) return initialise();
  return ok_status();
}

// A second mapping of the first 8192 bytes, needed because remap() may move map_ while the mutex
// is held. It asks for write access, so only the writers' path in lock() calls it.
Status ConsumerFile::map_header() {
  if (header_ != nullptr) return ok_status();
  void* p = ::mmap(nullptr, cf::kRecordsOff, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return os_error(ErrorKind::Io, path_, errno);
  header_ = static_cast<uint8_t*>(p);
  return ok_status();
}

// On success the caller owes an unlock(); on failure nothing stays held. A writer goes through the
// flock until its first success, then uses only the mutex.
Status ConsumerFile::lock() {
  Status made = [&]() -> Status {
    if (!writable_) return follow_growth();
    if (header_ != nullptr) return ok_status();
    // Making the file (and its mutex) is the one step that the flock serialises.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return os_error(kind_of_errno(errno), path_, errno);
    }
    Status st = follow_growth();
    if (st.ok()) st = check_header();
    // Mapped last, so a non-null header_ means the file was found complete. After a failure it
    // stays null and the next lock() repeats the whole step.
    if (st.ok()) st = map_header();
    (void)::flock(fd_, LOCK_UN);
    return st;
  }();
  QRLN_TRY(made);
  bool owner_died = false;
  if (writable_) {
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(header_ + cf::kMutexOff);
    // Held for microseconds: a few tries before sleeping spare pullers the futex round trip.
    int rc = EBUSY;
    for (int spin = 0; spin < 64 && rc == EBUSY; ++spin) rc = ::pthread_mutex_trylock(mutex);
    if (rc == EBUSY) {
      struct timespec until;
      ::clock_gettime(CLOCK_REALTIME, &until);
      // pthread_mutex_timedlock takes an absolute time on the realtime clock, not a duration.
      until.tv_sec += kLockPatienceSeconds;
      rc = ::pthread_mutex_timedlock(mutex, &until);
    }
    if (rc == EOWNERDEAD) {
      owner_died = true;  // the journal below finishes whatever it was doing
    } else if (rc == ETIMEDOUT) {
      return make_error(ErrorKind::Busy, "consumers file lock held too long").with_path(path_);
    } else if (rc != 0) {
      return corrupt("bad consumers file lock");
    }
  }
  // Set before the checks so that unlock() releases the mutex if one of them fails. For a reader
  // it is only a flag.
  locked_ = true;
  Status st = [&]() -> Status {
    // The order matters: journal offsets may lie in records added since the last look, so the
    // mapping catches up first. Replaying may then raise used_len itself, hence the second round
    // of growth and header checks.
    QRLN_TRY(follow_growth());
    QRLN_TRY(check_header());
    QRLN_TRY(replay_journal());
    QRLN_TRY(follow_growth());
    return check_header();
  }();
  // The mutex is declared consistent only once the dead holder's work is finished. Unlocked
  // without that, it becomes unrecoverable, and later lockers get an error that is reported as
  // Corrupt.
  if (owner_died && st.ok()) {
    ::pthread_mutex_consistent(reinterpret_cast<pthread_mutex_t*>(header_ + cf::kMutexOff));
  }
  if (!st.ok()) unlock();
  return st;
}

void ConsumerFile::unlock() {
  // Makes a repeated call harmless; release() calls this whether or not the lock is held.
  if (!locked_) return;
  locked_ = false;
  if (writable_) ::pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(header_ + cf::kMutexOff));
}

// Checks an entry against its record before its offsets are used: the record must lie within the
// used part, and its length must match its own capacity, 256 + 1000 * 32 = 32256 for 1000 slots. A
// zero capacity is refused because slots are found modulo it.
Result<ConsumerSlot> ConsumerFile::slot_of(uint64_t index) const {
  const uint64_t e = dir_entry(index);
  const uint64_t off = load(e + cf::dir::kRecordOff);
  const uint64_t len = load(e + cf::dir::kRecordLen);
  const uint64_t name_len = load(e + cf::dir::kNameLen);
  if (off < cf::kRecordsOff || off % 8 != 0 || name_len == 0 || name_len > cf::dir::kNameMax ||
      !shared::range_inside(off, len, used_len()) || len < cf::rec::kTableOff) {
    return corrupt("bad consumer entry");
  }
  const uint64_t cap = load(off + cf::rec::kMaxAckPending);
  if (cap == 0 || cap > cf::kMaxAckPendingLimit || cf::record_len(cap) != len) {
    return corrupt("bad consumer entry");
  }
  return ConsumerSlot{index, off, cap};
}

// Names are copied out, so the result outlives a remap or unlock. One damaged live entry fails the
// whole call, and find() with it.
Result<std::vector<std::pair<std::string, ConsumerSlot>>> ConsumerFile::entries() const {
  std::vector<std::pair<std::string, ConsumerSlot>> out;
  for (uint64_t i = 0; i < cf::kDirCapacity; ++i) {
    const uint64_t e = dir_entry(i);
    if (load(e + cf::dir::kState) != cf::dir::kLive) continue;
    QRLN_TRY_ASSIGN(ConsumerSlot slot, slot_of(i));
    const uint64_t name_len = load(e + cf::dir::kNameLen);
    out.emplace_back(std::string(reinterpret_cast<const char*>(map_ + e + cf::dir::kName), name_len),
                     slot);
  }
  return out;
}

Result<std::optional<ConsumerSlot>> ConsumerFile::find(std::string_view name) const {
  QRLN_TRY_ASSIGN(auto all, entries());
  for (auto& [n, slot] : all) {
    if (n == name) return std::optional<ConsumerSlot>(slot);
  }
  return std::optional<ConsumerSlot>();
}

// Comparing the record offset catches a consumer removed and added again under the same directory
// entry: record space is not reused, so the new one lies at a different offset.
Status ConsumerFile::still_live(const ConsumerSlot& slot) const {
  const uint64_t e = dir_entry(slot.dir_index);
  if (load(e + cf::dir::kState) != cf::dir::kLive || load(e + cf::dir::kRecordOff) != slot.record_off) {
    return make_error(ErrorKind::NotFound, "consumer not found").with_path(path_);
  }
  return ok_status();
}

// Expects a name that passed check_consumer_name(), a max_ack_pending from 1 to 2^20, and a find()
// under the same lock that came back empty. Duplicates are not looked for here, and find() would
// return only the one with the lower index.
Result<ConsumerSlot> ConsumerFile::add(std::string_view name, std::span<const uint64_t> options,
                                       uint64_t max_ack_pending, uint64_t claim_seq) {
  if (!writable_) return make_error(ErrorKind::Permission, "consumers file is read-only").with_path(path_);
  uint64_t index = cf::kDirCapacity;
  for (uint64_t i = 0; i < cf::kDirCapacity; ++i) {
    // Unlike record space, the directory entry of a removed consumer is used again.
    if (load(dir_entry(i) + cf::dir::kState) != cf::dir::kLive) {
      index = i;
      break;
    }
  }
  if (index == cf::kDirCapacity) return make_error(ErrorKind::Busy, "too many consumers").with_path(path_);
  const uint64_t off = used_len();
  const uint64_t len = cf::record_len(max_ack_pending);
  // Blocks reserved now, so that no store into the mapping meets a full file system.
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error(ErrorKind::Io, path_, errno);
  if (static_cast<uint64_t>(st.st_size) < off + len) {
    // posix_fallocate returns its error code instead of setting errno, so rc is what gets tested
    // and reported.
    const int rc = ::posix_fallocate(fd_, static_cast<off_t>(off), static_cast<off_t>(len));
    if (rc == EOPNOTSUPP || rc == EINVAL) {
      if (::ftruncate(fd_, static_cast<off_t>(off + len)) != 0) return os_error(ErrorKind::Io, path_, errno);
    } else if (rc != 0) {
      return os_error(ErrorKind::Io, path_, rc);
    }
  }
  QRLN_TRY(remap(off + len));
  // The record and the entry's name are unreachable until the transaction publishes them, so
  // they are written in place; a crash before that leaves bytes that the next add overwrites.
  shared::fill_zero(map_ + off, len);
  // Word i of the options goes to byte i * 8 of the record, and the bound keeps a longer span out
  // of the state that starts at byte 64.
  for (size_t i = 0; i < options.size() && i * 8 < cf::rec::kClaimSeq; ++i) store(off + i * 8, options[i]);
  store(off + cf::rec::kMaxAckPending, max_ack_pending);
  store(off + cf::rec::kClaimSeq, claim_seq);
  // Floor and cursor start equal, so the window is empty: with both at 500, nothing is pending and
  // numbers below 500 count as done.
  store(off + cf::rec::kAckFloor, claim_seq);
  const uint64_t e = dir_entry(index);
  shared::copy_in(map_ + e + cf::dir::kName, name.data(), name.size());
  Transaction tx(*this);
  tx.set(e + cf::dir::kRecordOff, off);
  tx.set(e + cf::dir::kRecordLen, len);
  tx.set(e + cf::dir::kNameLen, name.size());
  tx.set(e + cf::dir::kState, cf::dir::kLive);
  // The new length is published together with the entry; if the entry went live alone, the next
  // add() would place its record over this one.
  tx.set(cf::kUsedLenOff, off + len);
  tx.commit();
  return ConsumerSlot{index, off, max_ack_pending};
}

Status ConsumerFile::remove(const ConsumerSlot& slot) {
  if (!writable_) return make_error(ErrorKind::Permission, "consumers file is read-only").with_path(path_);
  // Without this check a stale slot could remove another consumer that has since taken over the
  // same directory entry.
  QRLN_TRY(still_live(slot));
  // One word: the record's space is not reused.
  store(dir_entry(slot.dir_index) + cf::dir::kState, 0);
  return ok_status();
}

}  // namespace qrl
