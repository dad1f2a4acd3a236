/*
 * Produces long HTTP bodies a piece at a time. fill() copies from a buffer and, when that is used
 * up, asks the subclass's more() for further text, so the whole answer need not be in memory.
 * ListingSource walks a fixed range of messages and ends; EventSource goes on past the newest
 * message and waits on the pool until something arrives, a deadline passes or the server stops.
 * Neither locks its own position, which suits one reader per source.
 */
#include "serve_bodies.h"

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "json_out.h"
#include "serve_pools.h"
#include "time_query.h"

namespace qrl::cli {
namespace {

using Clock = std::chrono::steady_clock;

// A comment line this often keeps proxies from closing an idle event stream.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// GET /pools/NAME/messages: the messages held when the request came, as JSON lines.
class ListingSource : public BodySource {
 public:
  ListingSource(std::shared_ptr<ServedPool> pool, MessageQuery q)
      : pool_(std::move(pool)), q_(std::move(q)) {
    next_ = first_seq(pool_->handle(), q_);
    // The end is fixed here, so a pool that keeps growing cannot make the listing endless.
    end_ = pool_->info().newest_seq;
  }

  bool more(std::string& out) override {
    // A few messages at a time keeps each piece small.
    for (int i = 0; i < 64; ++i) {
      if (next_ > end_ || (q_.limit && sent_ >= *q_.limit)) return false;
      Step s = next_step(pool_->handle(), next_);
      if (s.kind == Step::Pending) return false;
      if (s.kind != Step::Message) continue;  // as export: what was lost is left out
      const MessageQuery::Verdict v = q_.judge(s.text);
      if (v == MessageQuery::Stop) return false;
      if (v == MessageQuery::Skip) continue;
      out += s.text;
      out += '\n';
      ++sent_;
    }
    // All 64 steps may have been skipped, leaving nothing appended; fill() then simply asks again.
    return true;
  }

 private:
  std::shared_ptr<ServedPool> pool_;
  MessageQuery q_;
  uint64_t next_ = 1;
  uint64_t end_ = 0;
  uint64_t sent_ = 0;
};

// GET /pools/NAME/follow: server-sent events, one per message with its number as the id.
class EventSource : public BodySource {
 public:
  EventSource(std::shared_ptr<ServedPool> pool, MessageQuery q, uint64_t first,
              const std::atomic<bool>& stopping)
      : pool_(std::move(pool)), q_(std::move(q)), next_(first), stopping_(stopping) {}

  bool more(std::string& out) override {
    if (!started_) {
      started_ = true;
      // Sent without waiting, so the client sees the stream open even on a quiet pool; retry tells
      // it to reconnect after 1000 ms.
      out += "retry: 1000\n\n";
      last_write_ = Clock::now();
      return true;
    }
    for (;;) {
      if (stopping_.load() || (q_.limit && sent_ >= *q_.limit)) return false;
      if (q_.until_ns && wall_clock_ns() > *q_.until_ns) return false;
      Step s = step();
      switch (s.kind) {
        case Step::Message: {
          const MessageQuery::Verdict v = q_.judge(s.text);
          if (v == MessageQuery::Stop) return false;
          if (v == MessageQuery::Skip) continue;
          out += "id: " + std::to_string(s.first) + "\ndata: " + s.text + "\n\n";
          ++sent_;
          break;
        }
        case Step::Dropped:
          // The id is the last number lost, so a client that reconnects resumes behind the gap:
          // for 5 to 9 the count is 5 and the stream goes on at 10. These events do not count
          // towards the limit.
          out += "event: dropped\nid: " + std::to_string(s.last) +
                 "\ndata: {\"first\":" + std::to_string(s.first) +
                 ",\"last\":" + std::to_string(s.last) +
                 ",\"count\":" + std::to_string(s.last - s.first + 1) + "}\n\n";
          break;
        case Step::Damaged:
          out += "event: damaged\nid: " + std::to_string(s.first) +
                 "\ndata: {\"seq\":" + std::to_string(s.first) +
                 ",\"message\":" + json_string(s.text) + "}\n\n";
          break;
        case Step::Pending: {
          // Counted from the last bytes written, not the last message read, so messages the filter
          // skips do not move this deadline.
          auto deadline = last_write_ + kKeepAlive;
          if (q_.until_ns) {
            const uint64_t now = wall_clock_ns();
            // Past the end time the unsigned difference would wrap, hence 0 and no wait.
            const auto left = std::chrono::nanoseconds(*q_.until_ns > now ? *q_.until_ns - now : 0);
            deadline = std::min(deadline, Clock::now() + left);
          }
          if (pool_->wait_for(next_, deadline, stopping_)) continue;
          // The keep-alive is not due yet, so the top of the loop decides whether to end. With 5 s
          // left until the end time, the wait lasts 5 s and not 15.
          if (Clock::now() < last_write_ + kKeepAlive) continue;  // stop or end time
          out += ": keep-alive\n\n";
          break;
        }
      }
      last_write_ = Clock::now();
      return true;
    }
  }

 protected:
  bool ready() override { return pool_->newest_seen() >= next_; }

 private:
  // Past the newest number the watcher has seen there is nothing to read yet; recent
  // messages come from the watcher's texts, older ones from the pool.
  Step step() {
    if (next_ > pool_->newest_seen()) return Step{};
    if (std::shared_ptr<const std::string> text = pool_->recent(next_)) {
      Step s{Step::Message, next_, next_, *text};
      // This path bypasses next_step, so the position is moved by hand.
      ++next_;
      return s;
    }
    return next_step(pool_->handle(), next_);
  }

  std::shared_ptr<ServedPool> pool_;
  MessageQuery q_;
  uint64_t next_;
  const std::atomic<bool>& stopping_;
  bool started_ = false;
  uint64_t sent_ = 0;
  Clock::time_point last_write_{};
};

}  // namespace

ssize_t BodySource::fill(char* buf, size_t max) {
  size_t n = 0;
  while (n < max) {
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
      if (done_) break;
      // Hand out what is there before waiting for more.
      if (n > 0 && !ready()) break;
      try {
        // Text added by a last call that returns false is still copied out before the end is
        // reported.
        done_ = !more(pending_);
      } catch (...) {
        // An exception must not unwind through the C library. The error value breaks the answer
        // off, so the client can tell it from a complete one.
        return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      continue;
    }
    // With 100 bytes pending and max 40, successive calls take 40, 40 and 20; the third goes on to
    // more() only if ready().
    const size_t take = std::min(max - n, pending_.size() - pos_);
    std::memcpy(buf + n, pending_.data() + pos_, take);
    pos_ += take;
    n += take;
  }
  if (n == 0 && done_) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(n);
}

std::unique_ptr<BodySource> make_listing(std::shared_ptr<ServedPool> pool, MessageQuery q) {
  return std::make_unique<ListingSource>(std::move(pool), std::move(q));
}

std::unique_ptr<BodySource> make_events(std::shared_ptr<ServedPool> pool, MessageQuery q,
                                        uint64_t first, const std::atomic<bool>& stopping) {
  return std::make_unique<EventSource>(std::move(pool), std::move(q), first, stopping);
}

std::string json_string(std::string_view text) {
  JsonDoc doc;
  yyjson_mut_val* v = yyjson_mut_strncpy(doc.raw(), text.data(), text.size());
  yyjson_mut_doc_set_root(doc.raw(), v);
  size_t len = 0;
  char* out = yyjson_mut_write(doc.raw(), 0, &len);
  // Writing fails for text that is not valid UTF-8; the result is then an empty JSON string, which
  // keeps the surrounding document well formed.
  std::string s = out != nullptr ? std::string(out, len) : std::string("\"\"");
  free(out);
  return s;
}

}  // namespace qrl::cli
