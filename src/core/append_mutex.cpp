#include "core/append_mutex.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include "core/pool_format.h"
#include "core/shared_bytes.h"

namespace qrl {

namespace {

constexpr uint32_t kContended = 0x80000000u;
constexpr uint32_t kIdBits = 0x7FFFFFFFu;
// How long a waiter sleeps before it looks closer at the owner: bounds how late an owner that
// died but was not yet reaped (a zombie, which a plain liveness probe still finds) is seen.
constexpr long kWaitNs = 20 * 1000 * 1000;
// Looks at a held word before sleeping on it: an append holds the lock for microseconds, about
// what a sleep and wake-up cost.
constexpr int kSpins = 200;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

uint32_t current_thread_id() {
#ifdef __linux__
  return static_cast<uint32_t>(::syscall(SYS_gettid)) & kIdBits;
#else
  return static_cast<uint32_t>(::getpid()) & kIdBits;
#endif
}

// The state letter and start time (field 22, clock ticks since boot) of a thread; false when
// they cannot be read, with errno ENOENT when there is no such thread.
bool read_thread_stat(uint32_t id, char* state, uint64_t* start) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", id);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The name in parentheses may hold anything; the fields follow its last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  ++p;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == 0) return false;
    if (field == 3) *state = *p;
    if (field == 22) {
      *start = std::strtoull(p, nullptr, 10);
      return true;
    }
    while (*p != ' ' && *p != 0) ++p;
  }
  return false;
}

struct Identity {
  uint32_t id = 0;
  uint64_t start = 0;
};

Identity current_identity() {
  thread_local Identity cached;
  const uint32_t id = current_thread_id();
  if (cached.id != id) {  // first use, or a child after fork
    char state = 0;
    uint64_t start = 0;
    if (!read_thread_stat(id, &state, &start)) start = 0;
    cached = Identity{id, start};
  }
  return cached;
}

enum class Owner { Alive, Gone, Unrecorded };

// What can be told of the owner named by the lock word. `closer`: also read its state and start
// time, which costs a file read, so only after a wait timed out. Unrecorded: a live thread of
// that id whose record is not in the words, which a live owner stores right after taking the
// lock; a damaged or planted word, or an owner that is about to store it.
Owner owner_state(const uint8_t* header, uint32_t owner, uint32_t me, bool closer) {
  // This thread is asking, so it does not hold it: a dead thread's word with our id. No thread
  // has id 0 (which kill would take for our process group).
  if (owner == me || owner == 0) return Owner::Gone;
  if (::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) return Owner::Gone;
  if (!closer) return Owner::Alive;
  char state = 0;
  uint64_t start = 0;
  if (!read_thread_stat(owner, &state, &start)) return errno == ENOENT ? Owner::Gone : Owner::Alive;
  if (state == 'Z' || state == 'X') return Owner::Gone;
  if (shared::load_acquire_u32(header + header_off::kAppendLockOwner) != owner) return Owner::Unrecorded;
  // An id reused by a thread started at another time than the one that took the lock.
  return shared::load_acquire_u64(header + header_off::kAppendLockStart) != start ? Owner::Gone
                                                                                   : Owner::Alive;
}

// Sleeps while the word holds `seen`, up to kWaitNs; false when the time ran out.
bool wait_while(uint8_t* word, uint32_t seen) {
  const timespec ts{0, kWaitNs};
#ifdef __linux__
  const long rc = ::syscall(SYS_futex, word, FUTEX_WAIT, shared::to_le(seen), &ts, nullptr, 0);
  if (rc == 0 || errno == EAGAIN || errno == EINTR) return true;
  if (errno == ETIMEDOUT) return false;
#else
  (void)word;
  (void)seen;
#endif
  // No futex here: poll.
  const timespec pause{0, 1000 * 1000};
  ::nanosleep(&pause, nullptr);
  return false;
}

}  // namespace

AppendMutex AppendMutex::acquire(uint8_t* header) {
  uint8_t* const word = header + header_off::kAppendLock;
  const Identity me = current_identity();
  uint32_t seen = 0;
  if (!shared::compare_exchange_u32(word, seen, me.id)) {
    for (int i = 0; i < kSpins && seen != 0; ++i) {
      spin_pause();
      seen = shared::load_acquire_u32(word);
    }
    bool closer = false;
    // Timed-out waits in a row on one word without the owner's record: two (over 40 ms, where
    // an owner stores its record a few instructions after taking the lock) and the word is
    // taken to be nobody's.
    uint32_t unrecorded_word = 0;
    int unrecorded_looks = 0;
    for (;;) {
      Owner owner = Owner::Gone;
      if (seen != 0) {
        owner = owner_state(header, seen & kIdBits, me.id, closer);
        if (owner == Owner::Unrecorded) {
          unrecorded_looks = unrecorded_word == (seen | kContended) ? unrecorded_looks + 1 : 1;
          unrecorded_word = seen | kContended;
          owner = unrecorded_looks >= 2 ? Owner::Gone : Owner::Alive;
        }
      }
      if (owner == Owner::Gone) {
        // Free, or left by a dead owner: take it marked, since others may be waiting.
        if (shared::compare_exchange_u32(word, seen, me.id | kContended)) break;
        continue;
      }
      if ((seen & kContended) == 0) {
        uint32_t marked = seen;
        if (!shared::compare_exchange_u32(word, marked, seen | kContended)) {
          seen = marked;
          continue;
        }
        seen |= kContended;
      }
      closer = !wait_while(word, seen);
      seen = shared::load_acquire_u32(word);
    }
  }
  shared::store_release_u32(header + header_off::kAppendLockOwner, me.id);
  shared::store_release_u64(header + header_off::kAppendLockStart, me.start);
  return AppendMutex(header);
}

AppendMutex::~AppendMutex() {
  if (header_ == nullptr) return;
  // The owner record first: between owners it names nobody, so a reused id is never judged by
  // a start time that belonged to another thread, and the words are zero again when free.
  shared::store_release_u32(header_ + header_off::kAppendLockOwner, 0);
  shared::store_release_u64(header_ + header_off::kAppendLockStart, 0);
  uint8_t* const word = header_ + header_off::kAppendLock;
  if ((shared::exchange_u32(word, 0) & kContended) != 0) {
#ifdef __linux__
    (void)::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
#endif
  }
}

}  // namespace qrl
