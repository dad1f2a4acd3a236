#include "doctor/pool_doctor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/hole_cover.h"
#include "core/frame_header.h"
#include "core/lock_holder.h"
#include "core/pool_header.h"
#include "core/recovery.h"
#include "core/ring_entry.h"
#include "core/shared_bytes.h"
#include "json/utf8.h"
#include "msg/consumer.h"
#include "msg/message_decode.h"

namespace qrl {
namespace {

// Enough to show what is wrong without flooding the report when a whole region is damaged.
constexpr size_t kMaxProblems = 50;

DoctorFailure os_failure(int err, const std::string& path) {
  return {error_kind_of_errno(err), err == ENOENT ? "not found" : std::strerror(err),
          to_utf8_lossy(path)};
}

DoctorFailure to_failure(const Error& e) {
  return {e.kind(), e.message().value_or(""), std::nullopt};
}

// The file, read-only, with its shared lock (when taken) and a read-only mapping; released
// together.
class ReadOnlyFile {
 public:
  ~ReadOnlyFile() {
    if (map_ != nullptr) munmap(map_, len_);
    if (fd_ >= 0) close(fd_);  // also drops the lock
  }
  int fd_ = -1;
  void* map_ = nullptr;
  size_t len_ = 0;
};

// What lies at one ring offset, with the reason when it is not a committed frame.
struct Entry {
  enum class Kind { Committed, Wrap, Gap, Damaged };
  Kind kind = Kind::Damaged;
  FrameRef frame;
  uint64_t next = 0;
  std::string reason;
};

class Examiner {
 public:
  Examiner(std::span<const uint8_t> map, const PoolHeader& h) : map_(map), h_(h) {}

  Entry at(uint64_t pos) const {
    Entry e;
    const uint64_t ring = h_.ring_size;
    if (is_gap(pos, ring)) {
      e.kind = Entry::Kind::Gap;
      return e;
    }
    const RingEntry entry = classify_entry(map_, h_.ring_offset, ring, pos);
    switch (entry.kind) {
      case RingEntry::Kind::Committed:
        e.kind = Entry::Kind::Committed;
        e.frame = entry.frame;
        e.next = entry.next;
        return e;
      case RingEntry::Kind::Wrap:
        e.kind = Entry::Kind::Wrap;
        return e;
      case RingEntry::Kind::Uncommitted:
        e.reason = entry.state == FrameState::Empty ? "no frame there (state Empty)"
                                                    : "frame was never committed (state Writing)";
        return e;
      case RingEntry::Kind::Invalid:
        break;
    }
    e.reason = fault_reason(entry.fault);
    return e;
  }

  static std::string fault_reason(FrameFault fault) {
    switch (fault) {
      case FrameFault::TooShort:
      case FrameFault::OutsideMapping: return "frame header lies outside the file";
      case FrameFault::PastRing: return "frame runs past the end of the ring";
      default: return frame_fault_message(fault);
    }
  }

  size_t mapped_size() const { return map_.size(); }

  uint64_t u64_at(uint64_t file_off) const {
    return shared::load_acquire_u64(map_.data() + file_off);
  }

 private:
  std::span<const uint8_t> map_;
  PoolHeader h_;
};

class Doctor {
 public:
  explicit Doctor(DoctorReport& r) : r_(r) {}

  void problem(std::string check, std::string message, std::optional<uint64_t> ring_offset,
               std::optional<uint64_t> seq, std::optional<uint64_t> slot = std::nullopt) {
    ++found_;
    if (r_.problems.size() < kMaxProblems) {
      r_.problems.push_back({std::move(check), std::move(message), ring_offset, seq, slot});
    }
  }

  // Called last: says how many problems the list leaves out.
  void finish() {
    if (found_ > r_.problems.size()) {
      r_.problems.push_back(
          {"report", std::to_string(found_ - r_.problems.size()) + " further problems not listed",
           std::nullopt, std::nullopt, std::nullopt});
    }
  }

  void walk(const Examiner& ex, const PoolHeader& h) {
    if (h.empty()) {
      r_.walk_complete = true;
      return;
    }
    uint64_t pos = h.tail_off;
    uint64_t expected = h.oldest_seq;
    uint64_t last_seq = 0;
    bool wrapped = false;
    while (r_.frames_walked < r_.live_count) {
      if (r_.frames_walked > 0 && pos == h.head_off) {
        problem("ring",
                "the ring reaches the head after " + std::to_string(r_.frames_walked) +
                    " frames, but the header counts " + std::to_string(r_.live_count),
                pos, expected);
        return;
      }
      Entry e = ex.at(pos);
      if (e.kind == Entry::Kind::Gap || e.kind == Entry::Kind::Wrap) {
        if (pos == 0) {
          problem("ring", "wrap marker at ring offset 0", pos, expected);
          return;
        }
        if (wrapped) {
          problem("ring", "the ring passes its end twice between tail and head", pos, expected);
          return;
        }
        wrapped = true;
        pos = 0;
        continue;
      }
      if (e.kind == Entry::Kind::Damaged) {
        walked(expected, pos);
        problem("ring",
                e.reason + " at ring offset " + std::to_string(pos) + ", where message " +
                    std::to_string(expected) + " should be; the walk stops there",
                pos, expected);
        return;
      }
      const FrameRef& f = e.frame;
      walked(f.seq, pos);
      if (f.seq != expected) {
        problem("ring",
                "frame at ring offset " + std::to_string(pos) + " carries message " +
                    std::to_string(f.seq) + " where " + std::to_string(expected) + " was expected",
                pos, f.seq);
      }
      Result<Message> message = message_from_frame(f);
      if (message.ok()) {
        ++r_.messages_decoded;
      } else {
        problem("messages",
                "message " + std::to_string(f.seq) +
                    " does not decode: " + message.error().message().value_or("invalid payload"),
                pos, f.seq);
      }
      ++r_.frames_walked;
      last_seq = f.seq;
      expected = f.seq + 1;
      pos = e.next;
    }
    if (last_seq != h.newest_seq) {
      problem("ring",
              "the newest frame carries message " + std::to_string(last_seq) +
                  ", but the header's newest is " + std::to_string(h.newest_seq),
              std::nullopt, last_seq);
    }
    if (pos != h.head_off) {
      problem("ring",
              "after the newest frame the ring continues at offset " + std::to_string(pos) +
                  ", but the header's head is at " + std::to_string(h.head_off),
              pos, std::nullopt);
      return;
    }
    r_.walk_complete = true;
  }

  // Before the walk: the slots that name live frames, so that the walk can note where it
  // found each of those frames.
  void collect_index(const Examiner& ex, const PoolHeader& h) {
    if (h.empty()) return;
    for (uint64_t slot = 0; slot < h.index_capacity; ++slot) {
      const std::optional<uint64_t> at =
          index_slot_offset(h.index_offset, h.index_capacity, slot, ex.mapped_size());
      if (!at) break;  // the header's checks keep the index inside the file
      const uint64_t seq = ex.u64_at(*at + index_off::kSeq);
      if (seq < h.oldest_seq || seq > h.newest_seq) continue;  // free, or names an evicted frame
      slots_.push_back({slot, seq, ex.u64_at(*at + index_off::kFrameOff), std::nullopt});
      named_.emplace(seq, slots_.size() - 1);
    }
  }

  void check_index(const Examiner& ex, const PoolHeader& h) {
    const uint64_t cap = h.index_capacity;
    for (const Slot& s : slots_) {
      ++r_.index_live_slots;
      const std::string names =
          "index slot " + std::to_string(s.slot) + " names message " + std::to_string(s.seq);
      if (s.seq % cap != s.slot) {
        problem("index", names + ", whose slot is " + std::to_string(s.seq % cap), s.off, s.seq,
                s.slot);
        continue;
      }
      if (s.walked_off) {
        // The walk knows where the frame is (or should be, when it is damaged in place).
        if (*s.walked_off == s.off) {
          ++r_.index_good_slots;
        } else {
          problem("index",
                  names + " at ring offset " + std::to_string(s.off) + ", but the message is at " +
                      std::to_string(*s.walked_off),
                  s.off, s.seq, s.slot);
        }
        continue;
      }
      if (s.off >= h.ring_size) {
        problem("index", names + " at ring offset " + std::to_string(s.off) + ", outside the ring",
                s.off, s.seq, s.slot);
        continue;
      }
      Entry e = ex.at(s.off);
      if (e.kind == Entry::Kind::Committed && e.frame.seq == s.seq) {
        ++r_.index_good_slots;
        continue;
      }
      std::string found = e.kind == Entry::Kind::Committed
                              ? "message " + std::to_string(e.frame.seq)
                          : e.kind == Entry::Kind::Damaged ? "a damaged frame (" + e.reason + ")"
                                                           : std::string("no frame");
      problem("index",
              names + " at ring offset " + std::to_string(s.off) + ", where there is " + found,
              s.off, s.seq, s.slot);
    }
  }

 private:
  struct Slot {
    uint64_t slot;
    uint64_t seq;
    uint64_t off;
    std::optional<uint64_t> walked_off;
  };

  // The walk found message `seq` at `pos`, or expected it there.
  void walked(uint64_t seq, uint64_t pos) {
    auto it = named_.find(seq);
    if (it != named_.end() && !slots_[it->second].walked_off) slots_[it->second].walked_off = pos;
  }

  DoctorReport& r_;
  size_t found_ = 0;
  std::vector<Slot> slots_;
  std::unordered_map<uint64_t, size_t> named_;  // seq -> index in slots_
};

// The header fields that an evicting append stores before it overwrites anything (this build
// retires with oldest_seq, older ones moved the tail first). An append that evicts nothing
// writes only past the head and leaves the live region as it was, so a walk without the lock
// is trusted when these held still across it.
std::array<uint64_t, 3> eviction_fields(std::span<const uint8_t> mapping) {
  return {shared::load_acquire_u64(mapping.data() + header_off::kTailOff),
          shared::load_acquire_u64(mapping.data() + header_off::kTailNextOff),
          shared::load_acquire_u64(mapping.data() + header_off::kOldestSeq)};
}

// Every field that an append stores: head_off, tail_off, tail_next_off, oldest_seq and
// newest_seq.
std::array<uint64_t, 5> header_fields(std::span<const uint8_t> mapping) {
  std::array<uint64_t, 5> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = shared::load_acquire_u64(mapping.data() + header_off::kHeadOff + 8 * i);
  }
  return out;
}

// Appenders take the lock exclusively, each for one append: a shared hold waits for the one
// under way and keeps the next ones out. Tried for a bounded time, since anyone who can open
// the file can hold the lock for as long as they like. Returns 0 when held, EWOULDBLOCK when
// another process kept it, or the error of a file system without locks.
int take_shared_lock(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return 0;
    const int code = errno;
    if (code != EINTR && code != EWOULDBLOCK) return code;
    if (std::chrono::steady_clock::now() >= until) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One examination of the pool as the header `h` describes it.
void examine(DoctorReport& r, std::span<const uint8_t> mapping, PoolHeader h, const Status& valid) {
  // An append that died between two of its stores leaves a state that the next append (or
  // a read-write open) of this build finishes; the rest of the report looks at the pool as it
  // will be then. Older builds do not finish it: their next append would overwrite or repeat
  // a message.
  const RecoveryPlan recovery = plan_recovery(h, mapping);
  if (!valid.ok() && !recovery.needed()) throw to_failure(valid.error());
  if (recovery.needed()) {
    r.recovery = "an append did not finish: " + describe_recovery(recovery.findings) +
                 "; opening the pool read-write recovers it, and until then an older build " +
                 "must not append to it";
    h = recovery.header;
  }

  r.file_size = h.file_size;
  r.index_capacity = h.index_capacity;
  r.ring_size = h.ring_size;
  r.oldest_seq = h.oldest_seq;
  r.newest_seq = h.empty() ? 0 : h.newest_seq;
  r.live_count = h.empty() ? 0 : h.newest_seq - h.oldest_seq + 1;

  Examiner ex(mapping, h);
  Doctor doctor(r);
  if (r.recovery) doctor.problem("recovery", *r.recovery, std::nullopt, std::nullopt);
  doctor.collect_index(ex, h);
  doctor.walk(ex, h);
  doctor.check_index(ex, h);
  doctor.finish();
}

}  // namespace

DoctorReport run_doctor(const std::string& path) {
  DoctorReport r;
  r.path = to_utf8_lossy(path);
  ReadOnlyFile file;
  try {
    file.fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd_ < 0) throw os_failure(errno, path);
    struct stat st;
    if (fstat(file.fd_, &st) != 0) throw os_failure(errno, path);
    if (!S_ISREG(st.st_mode)) throw DoctorFailure{ErrorKind::Usage, "not a regular file", r.path};
    // Whoever cannot write the pool gets no say over its writers: such a doctor reads as a
    // stream does, without the lock. A file system without locks is examined all the same.
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      r.lock_note = "read without the append lock, since this user cannot write the pool; "
                    "appends may go on meanwhile";
    } else if (take_shared_lock(file.fd_) == EWOULDBLOCK) {
      r.lock_note = "read without the append lock, which " +
                    describe_lock_holder(find_lock_holder(path)) +
                    " holds; appends may go on meanwhile";
    }

    uint8_t raw[kHeaderSize];
    size_t got = 0;
    while (got < sizeof raw) {
      ssize_t n = pread(file.fd_, raw + got, sizeof raw - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw os_failure(errno, path);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof raw) {
      throw DoctorFailure{ErrorKind::Corrupt,
                          "the file is shorter than the 4096-byte pool header", std::nullopt};
    }
    Result<PoolHeader> decoded = PoolHeader::decode(std::span<const uint8_t>(raw, sizeof raw));
    if (!decoded.ok()) {
      // The one Usage failure of decoding is the unsupported format version.
      r.version_unsupported = decoded.error().kind() == ErrorKind::Usage;
      throw to_failure(decoded.error());
    }
    PoolHeader h = decoded.value();
    const uint64_t file_len = static_cast<uint64_t>(st.st_size);
    Status valid = h.validate(file_len);
    if (!valid.ok() && !h.validate_layout(file_len).ok()) throw to_failure(valid.error());

    file.len_ = static_cast<size_t>(file_len);
    file.map_ = mmap(nullptr, file.len_, PROT_READ, MAP_SHARED, file.fd_, 0);
    if (file.map_ == MAP_FAILED) {
      file.map_ = nullptr;
      throw os_failure(errno, path);
    }
    // Holes read as zeros without a page fault that a full file system would answer with SIGBUS.
    // Only a file short of blocks has any: a reserved one (its blocks allocated but not yet
    // written) reports its unwritten ranges as holes too, and covering those would hide every
    // frame appended after this mapping was made.
    std::vector<CoveredRange> covered;
    if (static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size)) {
      covered = cover_holes(file.fd_, static_cast<uint8_t*>(file.map_), file.len_);
    }
    const std::span<const uint8_t> mapping(static_cast<const uint8_t*>(file.map_), file.len_);

    if (!r.lock_note) {
      examine(r, mapping, h, valid);
    } else {
      // Without the lock, a walk that an eviction overtook may report what was only in
      // motion: it counts when no eviction began during it.
      constexpr int kAttempts = 20;
      const DoctorReport start = r;
      for (int attempt = 1;; ++attempt) {
        // What appenders have written into covered holes since the last look.
        if (!covered.empty()) (void)uncover_filled(file.fd_, static_cast<uint8_t*>(file.map_), covered);
        const auto before = eviction_fields(mapping);
        const auto header_before = header_fields(mapping);
        // The header as the mapping holds it now, read after `before`, and read again until two
        // loads agree: a doctor stalled between its loads of head_off and newest_seq would pair
        // a head with a newest_seq many appends later and report the frames between as unfinished.
        Result<PoolHeader> now = PoolHeader::decode(mapping);
        for (int reread = 0; reread < kAttempts && now.ok(); ++reread) {
          Result<PoolHeader> again = PoolHeader::decode(mapping);
          const bool agree = again.ok() && again.value() == now.value();
          now = std::move(again);
          if (agree) break;
        }
        if (!now.ok()) throw to_failure(now.error());
        h = now.value();
        valid = h.validate(file_len);
        r = start;
        examine(r, mapping, h, valid);
        bool still = eviction_fields(mapping) == before;
        if (still && r.recovery) {
          // An append under way looks like one that died midway: it is one only when the
          // header stays as it was a moment longer.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          still = header_fields(mapping) == header_before;
        }
        if (still) break;
        if (attempt == kAttempts) {
          *r.lock_note += "; appends kept evicting messages during the check, so what it names "
                          "may be appends in progress";
          break;
        }
      }
    }
    // The consumers file beside the pool, read through its own lock; the pool is not reopened.
    if (Status consumers = Consumer::check_file(path); !consumers.ok()) {
      r.problems.push_back({"consumers",
                            "the consumers file cannot be read: " +
                                consumers.error().message().value_or("unreadable"),
                            std::nullopt, std::nullopt, std::nullopt});
    }
  } catch (const DoctorFailure& f) {
    r.open_failure = f;
  }
  return r;
}

}  // namespace qrl
