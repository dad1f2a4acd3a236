/*
 * Hands out a pool's messages to named consumers, with redelivery of whatever is not acknowledged
 * in time. A consumer's state is a record in a consumers file: the claim cursor is the next number
 * to hand out, the ack floor the lowest number not yet done, and a table between them holds the
 * pending ones. claim() moves the cursor and sets deadlines, the ack calls clear entries and raise
 * the floor, and nak() brings a deadline forward or back. These calls take the file's lock,
 * confirm that the slot is still live and check the window before they touch a word. Related words
 * change together in a Transaction.
 */
#include "msg/consumer.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "msg/find_time.h"
#include "core/pool_format.h"
#include "core/pool_header.h"

namespace qrl {

namespace cf = consumer_format;
namespace rec = consumer_format::rec;

namespace {

// How long a puller spins on the wake word before it sleeps (append_wake.h).
constexpr std::chrono::microseconds kSpinBeforeSleep{100};

// Deadlines are stored in the file and compared by other processes, so they need the wall clock
// rather than a per-process one. A clock set before 1970 reads as 0, since the cast would turn
// negative seconds into a huge time.
uint64_t wall_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Saturates so that a huge ack wait or nak delay becomes a deadline in the far future. Wrapping
// round would give one in the past, and the message would be redelivered at once.
uint64_t add_sat(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Releases the consumers file's lock on every way out.
class Locked {
 public:
  // The lock must already be held: the guard releases it but does not take it.
  explicit Locked(ConsumerFile& file) : file_(file) {}
  ~Locked() { file_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  ConsumerFile& file_;
};

// The words of one record, read and changed under the lock.
class Record {
 public:
  Record(const ConsumerFile& file, const ConsumerSlot& slot)
      : file_(file), off_(slot.record_off), cap_(slot.max_ack_pending) {}

  uint64_t get(uint64_t field) const { return file_.load(off_ + field); }
  uint64_t at(uint64_t field) const { return off_ + field; }
  // The table is a ring indexed by number: with a cap of 4, numbers 6 and 10 both use entry 2.
  // This works only while the claim cursor is at most `cap` ahead of the floor, so that two
  // numbers in the window cannot share an entry.
  uint64_t entry(uint64_t seq) const { return off_ + rec::kTableOff + (seq % cap_) * rec::kEntrySize; }
  // An entry stores its own number, so one that was cleared to 0 or reused by a number `cap`
  // higher does not match. Number 0 is excluded because 0 marks a free entry.
  bool pending(uint64_t seq) const { return seq != 0 && file_.load(entry(seq) + rec::kEntrySeq) == seq; }
  uint64_t cap() const { return cap_; }

  // The ack floor once `gone` (a number being removed, or every number up to it) is treated
  // as done: the first number from `from` below the claim cursor still pending.
  uint64_t floor_after(uint64_t from, uint64_t gone_upto, uint64_t claim) const {
    // Numbers up to `gone_upto` are skipped without a look at the table, as their clearing may
    // still sit in an uncommitted transaction. With from 5, gone_upto 5, claim 9 and only 7
    // pending, the result is 7; with nothing pending it is the claim cursor.
    uint64_t f = from;
    while (f < claim && (f <= gone_upto || !pending(f))) ++f;
    return f;
  }

  // Adds `seq` to the lost numbers not yet reported.
  void lose(Transaction& tx, uint64_t first, uint64_t last, uint64_t& count, uint64_t& lo,
            uint64_t& hi) const {
    // With nothing unreported the stored first number is 0, which would win the min below, so it
    // is replaced first. The result is a span and not a list: losing 3 to 5 and then 9 gives count
    // 4, first 3, last 9. The caller keeps count, lo and hi across calls, while the lost total is
    // read back from the file, so claim() commits after each call.
    if (count == 0) lo = first;
    lo = std::min(lo, first);
    hi = std::max(hi, last);
    count += last - first + 1;
    tx.set(at(rec::kUnreportedCount), count);
    tx.set(at(rec::kUnreportedFirst), lo);
    tx.set(at(rec::kUnreportedLast), hi);
    tx.set(at(rec::kLost), get(rec::kLost) + (last - first + 1));
  }

  // Hands the unreported losses to this delivery, in its transaction.
  LostRange take_lost(Transaction& tx) const {
    // Read before the words are zeroed. Since the zeroing commits together with the delivery, the
    // losses are cleared exactly when a claim that carries them is recorded.
    LostRange out{get(rec::kUnreportedCount), get(rec::kUnreportedFirst), get(rec::kUnreportedLast)};
    if (out.count != 0) {
      tx.set(at(rec::kUnreportedCount), 0);
      tx.set(at(rec::kUnreportedFirst), 0);
      tx.set(at(rec::kUnreportedLast), 0);
    }
    return out;
  }

 private:
  const ConsumerFile& file_;
  uint64_t off_;
  uint64_t cap_;
};

Error not_delivered(uint64_t seq) {
  return make_error(ErrorKind::NotFound, "message not delivered").with_seq(seq);
}

Error read_only(const ConsumerFile& file) {
  return make_error(ErrorKind::Permission, "consumers file is read-only").with_path(file.path());
}

// The claim cursor and floor must describe a window that fits the table.
Status check_state(const ConsumerFile& file, const Record& r) {
  const uint64_t floor = r.get(rec::kAckFloor), claim = r.get(rec::kClaimSeq);
  // A difference equal to the cap is legal and means a full window. Beyond it, entries would
  // collide and the scans from floor to claim would have no useful bound.
  if (floor > claim || claim - floor > r.cap() || floor == 0) {
    return make_error(ErrorKind::Corrupt, "bad consumer state").with_path(file.path());
  }
  return ok_status();
}

// What ack, ack-up-to and nak share: under the file's lock, with the record checked, `change`
// runs for a `seq` this consumer has handed out (below its claim cursor).
template <class Change>
Status change_delivered(ConsumerFile& file, const ConsumerSlot& slot, uint64_t seq, Change&& change) {
  if (!file.writable()) return read_only(file);
  QRLN_TRY(file.lock());
  Locked locked(file);
  // Checked under the lock and on each call, because the consumer may have been removed since the
  // slot was looked up.
  QRLN_TRY(file.still_live(slot));
  Record r(file, slot);
  QRLN_TRY(check_state(file, r));
  const uint64_t claim = r.get(rec::kClaimSeq);
  // Only numbers at or past the cursor are refused here. One that was handed out but is no longer
  // pending reaches `change`, which decides what to do with it.
  if (seq == 0 || seq >= claim) return not_delivered(seq);
  change(r, claim);
  return ok_status();
}

// Needs the file's lock held and the record already passed by check_state().
ConsumerInfo read_info(const ConsumerFile& file, const ConsumerSlot& slot, std::string name,
                       const PoolHeader& h) {
  Record r(file, slot);
  ConsumerInfo out;
  out.name = std::move(name);
  out.options.start = static_cast<ConsumerStart>(r.get(rec::kStartKind));
  out.options.start_value = r.get(rec::kStartValue);
  out.options.ack_wait_ns = r.get(rec::kAckWait);
  out.options.max_deliver = r.get(rec::kMaxDeliver);
  out.options.max_ack_pending = r.get(rec::kMaxAckPending);
  out.options.ack_policy = static_cast<AckPolicy>(r.get(rec::kAckPolicy));
  out.created_ns = r.get(rec::kCreated);
  out.claim_seq = r.get(rec::kClaimSeq);
  out.ack_floor = r.get(rec::kAckFloor);
  out.pending = r.get(rec::kPendingCount);
  out.delivered = r.get(rec::kDelivered);
  out.acked = r.get(rec::kAcked);
  out.redelivered = r.get(rec::kRedelivered);
  out.lost = r.get(rec::kLost);
  out.terminated = r.get(rec::kTerminated);
  const uint64_t next = h.newest_seq + 1;
  // Lag counts from the ack floor, so it includes messages that are pending or were acked out of
  // order above it. With newest 10 and floor 8 it is 3.
  out.lag = next > out.ack_floor ? next - out.ack_floor : 0;
  std::optional<uint64_t> oldest;
  const uint64_t end = std::min(out.claim_seq, add_sat(out.ack_floor, r.cap()));
  for (uint64_t s = out.ack_floor; s < end && out.pending != 0; ++s) {
    if (!r.pending(s)) continue;
    // Measured from the first delivery, which redeliveries leave alone, so the age of a message
    // that keeps failing goes on growing.
    const uint64_t t = file.load(r.entry(s) + rec::kEntryFirstDelivered);
    oldest = oldest ? std::min(*oldest, t) : t;
  }
  if (oldest) {
    const uint64_t now = wall_ns();
    out.oldest_pending_age_ms = now > *oldest ? (now - *oldest) / 1000000 : 0;
  }
  return out;
}

Error consumer_not_found(const std::string& path) {
  return make_error(ErrorKind::NotFound, "consumer not found").with_path(path);
}

}  // namespace

Status Consumer::check_options(const ConsumerOptions& o) {
  if (static_cast<uint8_t>(o.start) > static_cast<uint8_t>(ConsumerStart::Time)) {
    return make_error(ErrorKind::Usage, "unknown consumer start");
  }
  if (static_cast<uint8_t>(o.ack_policy) > static_cast<uint8_t>(AckPolicy::None)) {
    return make_error(ErrorKind::Usage, "unknown ack policy");
  }
  if (o.ack_wait_ns == 0) return make_error(ErrorKind::Usage, "ack_wait must be positive");
  // Zero would make entry() divide by zero.
  if (o.max_ack_pending == 0 || o.max_ack_pending > cf::kMaxAckPendingLimit) {
    return make_error(ErrorKind::Usage, "max_ack_pending must be between 1 and 1048576");
  }
  // The delivery count shares a word with the holder's pid and has 32 bits there, so a larger
  // limit could not be reached. Zero is accepted and means no limit.
  if (o.max_deliver > UINT32_MAX) return make_error(ErrorKind::Usage, "max_deliver is too large");
  return ok_status();
}

// With `create_with` null the consumer must exist. If it does exist, its stored options stand and
// those in `create_with` are checked but not applied.
Result<Consumer> Consumer::open(const Pool& source, std::string_view name,
                                const ConsumerOptions* create_with) {
  QRLN_TRY(check_consumer_name(name));
  if (create_with != nullptr) QRLN_TRY(check_options(*create_with));
  QRLN_TRY_ASSIGN(Pool pool, Pool::open(source.path()));
  Result<ConsumerFile> opened = ConsumerFile::open(pool.path(), pool.fd(), create_with != nullptr);
  if (!opened.ok()) {
    if (opened.error().kind() == ErrorKind::NotFound) return consumer_not_found(pool.path());
    return std::move(opened).error();
  }
  ConsumerFile file = std::move(opened).value();
  QRLN_TRY(file.lock());
  Locked locked(file);
  QRLN_TRY_ASSIGN(std::optional<ConsumerSlot> found, file.find(name));
  if (!found) {
    if (create_with == nullptr) return consumer_not_found(file.path());
    const ConsumerOptions& o = *create_with;
    QRLN_TRY_ASSIGN(PoolHeader h, PoolHeader::decode(pool.mapped_bytes()));
    // An empty pool has no oldest message, so the first number still to come takes its place.
    const uint64_t oldest = h.empty() ? h.newest_seq + 1 : h.oldest_seq;
    uint64_t claim = oldest;
    switch (o.start) {
      case ConsumerStart::Oldest:
        break;
      case ConsumerStart::New:
        claim = h.newest_seq + 1;
        break;
      // A start past the newest message is kept as it is: claim() then hands out nothing until the
      // pool has reached that number.
      case ConsumerStart::Seq:
        // Numbers gone before the consumer existed are not its losses.
        claim = std::max(o.start_value, oldest);
        break;
      case ConsumerStart::Time: {
        QRLN_TRY_ASSIGN(uint64_t at, find_time(pool, o.start_value));
        claim = std::max(at, oldest);
        break;
      }
    }
    const uint64_t options[] = {static_cast<uint64_t>(o.start), o.start_value, o.ack_wait_ns,
                                o.max_deliver, o.max_ack_pending, static_cast<uint64_t>(o.ack_policy),
                                wall_ns()};
    QRLN_TRY_ASSIGN(ConsumerSlot slot, file.add(name, options, o.max_ack_pending, claim));
    found = slot;
  }
  // Read from the record and not from `create_with`, which may be null or differ from what an
  // existing consumer was made with.
  const bool no_ack =
      file.load(found->record_off + rec::kAckPolicy) == static_cast<uint64_t>(AckPolicy::None);
  const ConsumerSlot slot = *found;
  file.unlock();  // before the file moves out from under the guard
  return Consumer(std::move(pool), std::move(file), std::string(name), slot, no_ack);
}

Result<Consumer> Consumer::create(const Pool& source, std::string_view name,
                                  const ConsumerOptions& options) {
  QRLN_TRY(check_consumer_name(name));
  QRLN_TRY(check_options(options));
  {
    // Looked up first, so that an existing consumer is refused rather than opened.
    Result<ConsumerFile> file = ConsumerFile::open(source.path(), source.fd(), true);
    if (!file.ok()) return std::move(file).error();
    QRLN_TRY(file->lock());
    Locked locked(*file);
    QRLN_TRY_ASSIGN(std::optional<ConsumerSlot> found, file->find(name));
    if (found) return make_error(ErrorKind::Usage, "consumer already exists").with_path(file->path());
  }
  // The block above has ended, so its lock is released before open() takes the lock itself.
  return open(source, name, &options);
}

Status Consumer::remove(const Pool& source, std::string_view name) {
  QRLN_TRY(check_consumer_name(name));
  Result<ConsumerFile> opened = ConsumerFile::open(source.path(), source.fd(), false);
  if (!opened.ok()) {
    if (opened.error().kind() == ErrorKind::NotFound) return consumer_not_found(source.path());
    return std::move(opened).error();
  }
  ConsumerFile& file = *opened;
  QRLN_TRY(file.lock());
  Locked locked(file);
  QRLN_TRY_ASSIGN(std::optional<ConsumerSlot> found, file.find(name));
  if (!found) return consumer_not_found(file.path());
  // A Consumer still open on this slot checks still_live() under the lock before it next uses the
  // record.
  return file.remove(*found);
}

Result<std::vector<ConsumerInfo>> Consumer::list(const Pool& source) {
  std::vector<ConsumerInfo> out;
  Result<ConsumerFile> opened = ConsumerFile::open(source.path(), source.fd(), false);
  if (!opened.ok()) {
    // No consumers file means that no consumer has been made, which is an empty list and not an
    // error. A single bad record, in contrast, fails the whole call below.
    if (opened.error().kind() == ErrorKind::NotFound) return out;
    return std::move(opened).error();
  }
  ConsumerFile& file = *opened;
  QRLN_TRY(file.lock());
  Locked locked(file);
  QRLN_TRY_ASSIGN(PoolHeader h, PoolHeader::decode(source.mapped_bytes()));
  QRLN_TRY_ASSIGN(auto entries, file.entries());
  for (auto& [name, slot] : entries) {
    Record r(file, slot);
    QRLN_TRY(check_state(file, r));
    out.push_back(read_info(file, slot, std::move(name), h));
  }
  return out;
}

// Checks the window of each record and stops at the first bad one. A pool without a consumers file
// passes.
Status Consumer::check_file(std::string_view pool_path) {
  Result<ConsumerFile> opened = ConsumerFile::open(pool_path, -1, false);
  if (!opened.ok()) {
    if (opened.error().kind() == ErrorKind::NotFound) return ok_status();
    return std::move(opened).error();
  }
  ConsumerFile& file = *opened;
  QRLN_TRY(file.lock());
  Locked locked(file);
  QRLN_TRY_ASSIGN(auto entries, file.entries());
  for (const auto& entry : entries) QRLN_TRY(check_state(file, Record(file, entry.second)));
  return ok_status();
}

void Consumer::merge(LostRange& into, const LostRange& more) {
  if (more.count == 0) return;
  // An empty range has no meaningful first number, so it is replaced rather than merged; its 0
  // would win the min. Merging 3 lost in 4 to 6 with 1 lost at 10 gives count 4 over 4 to 10, so
  // the count can be smaller than the span.
  if (into.count == 0) {
    into = more;
    return;
  }
  into.count += more.count;
  into.first = std::min(into.first, more.first);
  into.last = std::max(into.last, more.last);
}

// Hands out at most one message. The order of the steps matters: evicted numbers go first so that
// the later steps see only messages the pool still holds, then an expired message is preferred to
// a new one. When nothing is due, the result says when to look again.
Result<Consumer::Claim> Consumer::claim() {
  if (!file_.writable()) return read_only(file_);
  QRLN_TRY(file_.lock());
  Locked locked(file_);
  QRLN_TRY(file_.still_live(slot_));
  Record r(file_, slot_);
  QRLN_TRY(check_state(file_, r));
  QRLN_TRY_ASSIGN(PoolHeader h, PoolHeader::decode(pool_.mapped_bytes()));
  const uint64_t oldest = h.empty() ? h.newest_seq + 1 : h.oldest_seq;
  uint64_t floor = r.get(rec::kAckFloor);
  uint64_t claim = r.get(rec::kClaimSeq);
  uint64_t pending = r.get(rec::kPendingCount);
  // The holder's pid fills the upper 32 bits of the deliveries word and the count the lower 32, so
  // the count has to be masked out when read.
  const uint64_t pid = static_cast<uint64_t>(::getpid()) << 32;

  // 1. Numbers the ring evicted before they were done: pending ones, then unclaimed ones.
  if (floor < oldest) {
    uint64_t count = r.get(rec::kUnreportedCount), lo = r.get(rec::kUnreportedFirst),
             hi = r.get(rec::kUnreportedLast);
    // With floor 5, claim 9 and oldest 12, this loop loses those of 5 to 8 that are still pending,
    // and the block after it loses 9 to 11, which were never claimed.
    for (uint64_t s = floor; s < std::min(claim, oldest); ++s) {
      if (!r.pending(s)) continue;
      // One transaction a number keeps the pending count in step with the table. If the process
      // dies midway, the floor has not moved yet, so the next claim repeats the loop and passes
      // over the entries already cleared.
      Transaction tx(file_);
      tx.set(r.entry(s) + rec::kEntrySeq, 0);
      pending = pending == 0 ? 0 : pending - 1;
      tx.set(r.at(rec::kPendingCount), pending);
      r.lose(tx, s, s, count, lo, hi);
      tx.commit();
    }
    Transaction tx(file_);
    if (claim < oldest) {
      r.lose(tx, claim, oldest - 1, count, lo, hi);
      claim = oldest;
      tx.set(r.at(rec::kClaimSeq), claim);
    }
    // Runs after `claim` was raised, since the cursor bounds the search. Everything below `oldest`
    // is settled, so the search starts there.
    floor = r.floor_after(oldest, 0, claim);
    tx.set(r.at(rec::kAckFloor), floor);
    tx.commit();
  }

  const uint64_t now = wall_ns();
  const uint64_t ack_wait = r.get(rec::kAckWait);
  const uint64_t max_deliver = r.get(rec::kMaxDeliver);
  // A lower bound on the deadlines of the pending messages, which spares a scan of the window
  // while it lies in the future. It may be too low after an ack, which costs one scan; too high
  // would delay a redelivery.
  uint64_t hint = r.get(rec::kDeadlineHint);

  // 2. A message whose deadline passed (its holder died, hung or nak'ed it), lowest first.
  while (pending != 0 && now >= hint) {
    uint64_t chosen = 0, next_hint = UINT64_MAX;
    for (uint64_t s = floor; s < claim; ++s) {
      if (!r.pending(s)) continue;
      const uint64_t d = file_.load(r.entry(s) + rec::kEntryDeadline);
      // The first expired number is chosen, and later expired ones feed next_hint. At time 25 with
      // deadlines 10, 30 and 20 for numbers 5, 6 and 7, number 5 is chosen and next_hint is 20, so
      // the next claim scans again and finds 7.
      if (chosen == 0 && d <= now) {
        chosen = s;
      } else {
        next_hint = std::min(next_hint, d);
      }
    }
    if (chosen == 0) {
      hint = next_hint;
      file_.store(r.at(rec::kDeadlineHint), hint);  // one word: exact, never above a deadline
      break;
    }
    const uint64_t e = r.entry(chosen);
    const uint64_t deliveries = file_.load(e + rec::kEntryDeliveries) & 0xFFFFFFFFu;
    Transaction tx(file_);
    // Checked when a deadline passes, not at delivery: with a limit of 3 the message goes out
    // three times and is given up once the third deadline has passed. The loop then looks for
    // another expired message.
    if (max_deliver != 0 && deliveries >= max_deliver) {
      tx.set(e + rec::kEntrySeq, 0);
      tx.set(r.at(rec::kTerminated), r.get(rec::kTerminated) + 1);
      tx.set(r.at(rec::kPendingCount), --pending);
      // If another number is the floor, it is still pending and holds the floor where it is.
      if (chosen == floor) {
        floor = r.floor_after(floor, chosen, claim);
        tx.set(r.at(rec::kAckFloor), floor);
      }
      tx.set(r.at(rec::kDeadlineHint), next_hint);
      hint = next_hint;
      tx.commit();
      continue;
    }
    const uint64_t deadline = add_sat(now, ack_wait);
    tx.set(e + rec::kEntryDeadline, deadline);
    tx.set(e + rec::kEntryDeliveries, pid | (deliveries + 1));
    tx.set(r.at(rec::kRedelivered), r.get(rec::kRedelivered) + 1);
    // The chosen message was left out of next_hint, so its new deadline has to be taken in here.
    tx.set(r.at(rec::kDeadlineHint), std::min(next_hint, deadline));
    Claim out{true, chosen, static_cast<uint32_t>(deliveries + 1), r.take_lost(tx), 0};
    tx.commit();
    return out;
  }

  // 3. The claim cursor's message, while the window has room.
  const bool no_ack = r.get(rec::kAckPolicy) == static_cast<uint64_t>(AckPolicy::None);
  // With a cap of 4, floor 5 and claim 9 the window is full: 9 would overwrite the entry of 5. One
  // unacked message at the floor therefore stops new deliveries even when all those above it are
  // acked.
  if (claim <= h.newest_seq && claim >= oldest && (no_ack || claim - floor < r.cap())) {
    Transaction tx(file_);
    // Without acks a message is done once handed out, so the floor follows the cursor and no entry
    // is written. Such a message is not redelivered.
    if (no_ack) {
      tx.set(r.at(rec::kAckFloor), claim + 1);
    } else {
      const uint64_t e = r.entry(claim);
      const uint64_t deadline = add_sat(now, ack_wait);
      tx.set(e + rec::kEntrySeq, claim);
      tx.set(e + rec::kEntryDeadline, deadline);
      tx.set(e + rec::kEntryDeliveries, pid | 1);
      tx.set(e + rec::kEntryFirstDelivered, now);
      tx.set(r.at(rec::kPendingCount), pending + 1);
      // With nothing pending, the old hint belongs to messages that are gone and is dropped rather
      // than merged.
      tx.set(r.at(rec::kDeadlineHint), pending == 0 ? deadline : std::min(hint, deadline));
    }
    tx.set(r.at(rec::kClaimSeq), claim + 1);
    tx.set(r.at(rec::kDelivered), r.get(rec::kDelivered) + 1);
    Claim out{true, claim, 1, r.take_lost(tx), 0};
    tx.commit();
    return out;
  }
  Claim none;
  // Tells wait() when a pending message may fall due; 0 means that none is pending.
  none.redeliver_at_ns = pending != 0 ? hint : 0;
  return none;
}

Result<FrameRef> Consumer::frame_of(uint64_t seq) {
  constexpr uint64_t kNearby = 64;
  const uint64_t last = cursor_.last_seq();
  // A number a little ahead of the last one read is reached by stepping the cursor. A failed step,
  // a step without a frame or a number past `seq` falls through to the direct look-up.
  if (last != 0 && seq > last && seq - last <= kNearby) {
    for (uint64_t step = 0; step <= kNearby; ++step) {
      Result<CursorStep> next = cursor_.next(pool_);
      if (!next.ok() || !next->is_frame() || next->frame.seq > seq) break;
      if (next->frame.seq == seq) return next->frame;
    }
  }
  QRLN_TRY_ASSIGN(FrameRef frame, pool_.get(seq));
  const PoolHeader& h = pool_.cached_header();
  // The offset in the ring just after this frame, where the cursor goes on reading. A frame that
  // ends at the ring's end sends the cursor back to offset 0.
  const uint64_t after = frame.header_file_off - h.ring_offset + frame_length(frame.payload.size());
  cursor_ = Cursor(after >= h.ring_size ? 0 : after, seq);
  return frame;
}

// Returns false only when the caller's deadline has passed. True means that claiming is worth
// another try, not that a message has arrived.
bool Consumer::wait(uint32_t seen, const Claim& claim, std::optional<Clock::time_point> deadline) const {
  const Clock::time_point now = Clock::now();
  if (deadline && now >= *deadline) return false;
  std::chrono::nanoseconds timeout = poll_interval_;
  if (deadline) timeout = std::min<std::chrono::nanoseconds>(timeout, *deadline - now);
  if (claim.redeliver_at_ns != 0) {
    const uint64_t wall = wall_ns();
    // A redelivery already due gives a timeout of 0, so the sleep is skipped and the caller claims
    // again at once.
    const uint64_t until = claim.redeliver_at_ns > wall ? claim.redeliver_at_ns - wall : 0;
    timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds(until));
  }
  // Pullers spin before they sleep: the next append is usually near, and one seen without
  // a wake-up spares the appender a cross-CPU wake in the kernel.
  if (timeout.count() > 0) (void)pool_.wait_for_append(seen, timeout, kSpinBeforeSleep);
  return true;
}

Status Consumer::ack(uint64_t seq) {
  return change_delivered(file_, slot_, seq, [&](Record& r, uint64_t claim) {
    const uint64_t floor = r.get(rec::kAckFloor);
    // Acking a message twice, or after its eviction was recorded, succeeds without counting it
    // again.
    if (seq < floor || !r.pending(seq)) return;
    Transaction tx(file_);
    tx.set(r.entry(seq) + rec::kEntrySeq, 0);
    tx.set(r.at(rec::kAcked), r.get(rec::kAcked) + 1);
    const uint64_t pending = r.get(rec::kPendingCount);
    tx.set(r.at(rec::kPendingCount), pending == 0 ? 0 : pending - 1);
    // With 5, 6 and 7 pending, acking 6 leaves the floor at 5; acking 5 then moves it past both to
    // 7.
    if (seq == floor) tx.set(r.at(rec::kAckFloor), r.floor_after(floor, seq, claim));
    tx.commit();
  });
}

// A `seq` below the floor changes nothing, as the loop does not start.
Status Consumer::ack_upto(uint64_t seq) {
  return change_delivered(file_, slot_, seq, [&](Record& r, uint64_t claim) {
    uint64_t floor = r.get(rec::kAckFloor);
    uint64_t pending = r.get(rec::kPendingCount), acked = r.get(rec::kAcked);
    // In batches that fit the journal, each leaving a consistent floor behind it.
    uint64_t s = floor;
    while (s <= seq) {
      Transaction tx(file_);
      for (; s <= seq && !tx.full(); ++s) {
        if (!r.pending(s)) continue;
        tx.set(r.entry(s) + rec::kEntrySeq, 0);
        ++acked;
        pending = pending == 0 ? 0 : pending - 1;
      }
      tx.set(r.at(rec::kAcked), acked);
      tx.set(r.at(rec::kPendingCount), pending);
      // `s` is the first number not handled yet, so all up to s - 1 is done. With 5, 7 and 9
      // pending and seq 7, the loop ends with s at 8 and the floor moves from 5 to 9.
      floor = r.floor_after(floor, s - 1, claim);
      tx.set(r.at(rec::kAckFloor), floor);
      tx.commit();
    }
  });
}

Status Consumer::nak(uint64_t seq, uint64_t delay_ns) {
  return change_delivered(file_, slot_, seq, [&](Record& r, uint64_t) {
    if (!r.pending(seq)) return;
    // A delay of 0 makes the message due at the next claim.
    const uint64_t deadline = add_sat(wall_ns(), delay_ns);
    const uint64_t e = r.entry(seq);
    Transaction tx(file_);
    tx.set(e + rec::kEntryDeadline, deadline);
    // Clears the holder's pid but keeps the count, so a nak'ed delivery still counts towards
    // max_deliver.
    tx.set(e + rec::kEntryDeliveries, file_.load(e + rec::kEntryDeliveries) & 0xFFFFFFFFu);
    // Without lowering the hint, claim() would not scan before the old one and would miss the
    // earlier deadline.
    tx.set(r.at(rec::kDeadlineHint), std::min(r.get(rec::kDeadlineHint), deadline));
    tx.commit();
  });
}

// Takes the lock so that the counters belong to one moment, but writes nothing and so does not ask
// for a writable file.
Result<ConsumerInfo> Consumer::info() {
  QRLN_TRY(file_.lock());
  Locked locked(file_);
  QRLN_TRY(file_.still_live(slot_));
  Record r(file_, slot_);
  QRLN_TRY(check_state(file_, r));
  QRLN_TRY_ASSIGN(PoolHeader h, PoolHeader::decode(pool_.mapped_bytes()));
  return read_info(file_, slot_, name_, h);
}

}  // namespace qrl
