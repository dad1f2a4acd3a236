// The bodies of serve's long answers, made piece by piece as the connection takes them: the
// JSON lines of a listing and the server-sent events of a follower.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "serve_query.h"

namespace qrl::cli {

class ServedPool;

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Copies up to `max` bytes into `buf`, waiting for more only while it has none to give; the
  // content reader's result (a count, or libmicrohttpd's end-of-stream or error value).
  ssize_t fill(char* buf, size_t max);

 protected:
  // Appends more text to `out`; false when the body is complete.
  virtual bool more(std::string& out) = 0;
  // Whether more() would return without waiting.
  virtual bool ready() { return true; }

 private:
  std::string pending_;
  size_t pos_ = 0;
  bool done_ = false;
};

// GET /pools/NAME/messages: the messages held when the request came, as JSON lines. Throws
// HttpFailure for a query the pool cannot answer.
std::unique_ptr<BodySource> make_listing(std::shared_ptr<ServedPool> pool, MessageQuery q);

// GET /pools/NAME/follow: one event per message from `first` on, with its number as the id;
// ends at the query's limits or when `stopping` is set.
std::unique_ptr<BodySource> make_events(std::shared_ptr<ServedPool> pool, MessageQuery q,
                                        uint64_t first, const std::atomic<bool>& stopping);

// `text` as a JSON string.
std::string json_string(std::string_view text);

}  // namespace qrl::cli
