// The query options of serve's message listing and following, with the command's meanings,
// and the walk over a pool's numbers that both use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message_view.h"
#include "quorlane.h"

namespace qrl::cli {

using QueryArgs = std::vector<std::pair<std::string, std::string>>;

// What the filters need of one message's JSON text.
struct MessageFacts {
  std::vector<std::string> tags;
  uint64_t time_ns = 0;
};
// nullopt when the text is not a message.
std::optional<MessageFacts> read_facts(std::string_view json);

struct MessageQuery {
  std::optional<uint64_t> since;     // since=SEQ
  std::optional<uint64_t> since_ns;  // since_time=TIME
  std::optional<uint64_t> until_ns;  // until_time=TIME
  std::optional<uint64_t> limit;     // limit=N (listing), max=N (following)
  std::optional<uint64_t> last;      // last=N: the newest N that pass the filters
  TagFilter tags;                    // tag=T..., all_tags, no_tag=T...
  std::shared_ptr<qrln_filter> where;  // where=EXPR..., every one must hold
  bool only_new = false;             // new=1 (following)

  enum Verdict { Keep, Skip, Stop };
  // What the query makes of one message text: Stop past until_time.
  Verdict judge(std::string_view json) const;

 private:
  bool looks_inside() const { return tags.active() || until_ns.has_value() || where; }
};

// Throws HttpFailure (400) for an unknown parameter, a malformed value or expression; `follow`
// selects the parameters of /follow (max, new) over those of /messages (limit).
MessageQuery parse_query(const QueryArgs& args, bool follow, uint64_t now_ns);

// The first number to hand out for `q`: since, since_time (through the index) and last (with
// filters, found by walking back from the newest), the later of them winning. Throws
// HttpFailure.
uint64_t first_seq(qrln_pool* pool, const MessageQuery& q);

// One step of a walk through a pool's numbers.
struct Step {
  enum Kind { Message, Dropped, Damaged, Pending } kind = Pending;
  uint64_t first = 0;  // Message, Damaged: its number; Dropped: the first number lost
  uint64_t last = 0;   // Dropped: the last number lost
  std::string text;    // Message: its JSON text; Damaged: the library's message
};

// Reads number `next` and moves `next` past what the step covers: a message, the numbers
// evicted before they were read, a damaged message, or Pending when `next` is not appended
// yet. Throws HttpFailure for other failures.
Step next_step(qrln_pool* pool, uint64_t& next);

}  // namespace qrl::cli
