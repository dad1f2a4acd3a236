// Durable consumers through the C++ API and the C interface beneath it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quorlane.h"
#include "quorlane.hpp"
#include "support/temp_dir.h"

namespace {

using quorlane::Client;
using quorlane::ConsumerOptions;
using quorlane::Error;
using quorlane::ErrorCode;
using namespace std::chrono_literals;

// Follows one consumer through delivery, refusal, redelivery and acknowledgement, then checks the
// bookkeeping that results. The steps depend on each other: the numbers expected from info hold
// only after exactly these calls.
TEST(ConsumerApi, PullAckNakAndManageThroughTheClasses) {
  qrl::test_support::TempDir scratch;
  Client client(scratch.path());
  quorlane::Pool pool = client.create_pool("orders");
  for (int i = 1; i <= 3; ++i) pool.append_json("{\"n\":" + std::to_string(i) + "}", {"t"});

  // The true flag creates the consumer if it is missing; with false, as further down, a missing
  // one is an error. The 60 s wait keeps message 1 from being redelivered by timeout in the middle
  // of the test.
  quorlane::Consumer c = pool.consumer("billing", true, ConsumerOptions().ack_wait(60s));
  // A zero wait returns what is ready now, or nothing, without blocking.
  auto first = c.next(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->deliveries, 1u);
  EXPECT_EQ(first->message().data, "{\"n\":1}");
  EXPECT_EQ(first->message().tags, std::vector<std::string>{"t"});
  // The refusal makes message 1 available again at once and ahead of message 2, with its delivery
  // count raised to 2.
  first->nak();
  auto again = c.next(0ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, 1u);
  EXPECT_EQ(again->deliveries, 2u);
  again->ack();
  auto second = c.next(0ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 2u);

  // Message 1 is acknowledged, 2 is delivered but still open, and 3 has not been pulled. So the
  // floor is 2, the lowest number not yet acknowledged, one message is pending, and the lag of 2
  // covers messages 2 and 3.
  quorlane::ConsumerInfo info = c.info();
  EXPECT_EQ(info.name, "billing");
  EXPECT_EQ(info.ack_floor, 2u);
  EXPECT_EQ(info.pending, 1u);
  EXPECT_EQ(info.lag, 2u);
  EXPECT_EQ(info.redelivered, 1u);
  EXPECT_EQ(info.ack_wait, 60s);
  EXPECT_TRUE(info.oldest_pending_age.has_value());

  // Starting at new messages puts the floor at 4, one past the newest, so the pull below finds
  // nothing. The returned handle is dropped at once, yet the consumer stays listed because it
  // lives in the pool.
  pool.consumer("late", true, ConsumerOptions().start_new());
  auto all = pool.consumers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].name, "late");
  EXPECT_EQ(all[1].ack_floor, 4u);
  EXPECT_FALSE(pool.consumer("late", false).next(0ms));

  pool.remove_consumer("late");
  try {
    // Must throw: false may not bring the removed consumer back. Reaching the next statement is
    // the failure.
    pool.consumer("late", false);
    ADD_FAILURE() << "opened a removed consumer";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::NotFound);
  }
  try {
    // Message 99 does not exist, and acknowledging it is reported as NotFound instead of being
    // ignored.
    c.ack(99);
    ADD_FAILURE() << "acknowledged a number never delivered";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::NotFound);
  }
}

// Works through the C functions directly: 0 or a positive result means success, -1 means failure
// with a record in the error slot. Handles, frames, lists and error records each go back through
// their own free function.
TEST(ConsumerApi, CArgumentTestsAndRecords) {
  qrl::test_support::TempDir scratch;
  qrln_client* client = nullptr;
  ASSERT_EQ(qrln_client_new(scratch.path().c_str(), &client, nullptr), 0);
  qrln_pool* pool = nullptr;
  ASSERT_EQ(qrln_pool_create(client, "p", 0, &pool, nullptr), 0);
  qrln_consumer_options o;
  qrln_consumer_options_init(&o);
  EXPECT_EQ(o.ack_wait_ms, 30000u);
  EXPECT_EQ(o.max_ack_pending, 1000u);
  EXPECT_EQ(o.max_deliver, 0u);

  struct Case {
    const char* what;
    int32_t rc;
    int32_t code;
    const char* message;
  };
  qrln_consumer* c = nullptr;
  // Each call needs its own slot, because the table below makes all five calls before the loop
  // looks at a single record. A shared slot would keep only the last one.
  qrln_error* e1 = nullptr;
  qrln_error* e2 = nullptr;
  qrln_error* e3 = nullptr;
  qrln_error* e4 = nullptr;
  qrln_error* e5 = nullptr;
  // Each bad set of options differs from the valid defaults in one field, so the error can only
  // come from that field.
  qrln_consumer_options bad = o;
  bad.max_ack_pending = 0;
  qrln_consumer_options bad_start = o;
  bad_start.start = 9;
  const Case cases[] = {
      {"null pool", qrln_consumer_open(nullptr, "a", &o, 1, &c, &e1), QRLN_ERR_USAGE, "pool is null"},
      {"null name", qrln_consumer_open(pool, nullptr, &o, 1, &c, &e2), QRLN_ERR_USAGE, "name is null"},
      {"missing", qrln_consumer_open(pool, "a", &o, 0, &c, &e3), QRLN_ERR_NOT_FOUND, "consumer not found"},
      {"bad option", qrln_consumer_create(pool, "a", &bad, &c, &e4), QRLN_ERR_USAGE,
       "max_ack_pending must be between 1 and 1048576"},
      {"bad start", qrln_consumer_create(pool, "a", &bad_start, &c, &e5), QRLN_ERR_USAGE, "unknown consumer start"},
  };
  qrln_error* errs[] = {e1, e2, e3, e4, e5};
  // The records belong to the caller and are freed here, after their text has been compared.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(cases[i].rc, -1) << cases[i].what;
    ASSERT_NE(errs[i], nullptr) << cases[i].what;
    EXPECT_EQ(errs[i]->code, cases[i].code) << cases[i].what;
    EXPECT_STREQ(errs[i]->message, cases[i].message) << cases[i].what;
    qrln_error_free(errs[i]);
  }

  qrln_error* err = nullptr;
  // Also shows that the refused creates above left no consumer named "a" behind. The message is
  // read only if the assertion fails, when err has been filled.
  ASSERT_EQ(qrln_consumer_create(pool, "a", &o, &c, &err), 0) << err->message;
  qrln_consumer* twice = nullptr;
  EXPECT_EQ(qrln_consumer_create(pool, "a", &o, &twice, &err), -1);
  EXPECT_STREQ(err->message, "consumer already exists");
  // err keeps its old address after this, so it may be read again only once another failing call
  // has filled it.
  qrln_error_free(err);

  const char* json = "{\"k\":1}";
  // 7 is the length of the JSON text without its terminating NUL.
  ASSERT_EQ(qrln_pool_append_json_seq(pool, reinterpret_cast<const uint8_t*>(json), 7, nullptr, 0, 0, nullptr, nullptr, nullptr), 0);
  qrln_lite3_frame frame{};
  qrln_delivery d{};
  // Returns 1 when a message was handed over and 0 when none was. The frame then owns memory that
  // must be released with qrln_lite3_frame_free.
  ASSERT_EQ(qrln_consumer_next_lite3(c, 0, 1, &frame, &d, nullptr), 1);
  EXPECT_EQ(frame.seq, 1u);
  EXPECT_EQ(d.seq, 1u);
  EXPECT_EQ(d.deliveries, 1u);
  EXPECT_EQ(d.lost_count, 0u);
  EXPECT_GT(frame.payload_len, 0u);
  qrln_lite3_frame_free(&frame);
  qrln_buf buf{};
  // Message 1 is still waiting for its acknowledgement and the default 30 s have not passed, so it
  // is not offered again.
  EXPECT_EQ(qrln_consumer_next(c, 0, 1, &buf, nullptr, nullptr), 0) << "nothing more: the wait ends";
  // Acknowledges through message 1, which is what moves the floor to 2 in the list below.
  EXPECT_EQ(qrln_consumer_ack_upto(c, 1, nullptr), 0);

  struct qrln_consumer_info* infos = nullptr;
  size_t count = 0;
  ASSERT_EQ(qrln_consumer_list(pool, &infos, &count, nullptr), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(infos[0].name, "a");
  EXPECT_EQ(infos[0].acked, 1u);
  EXPECT_EQ(infos[0].ack_floor, 2u);
  qrln_consumer_info_list_free(infos);

  // The consumer can be deleted while the handle c is open; the handle itself must still be freed
  // afterwards. Deleting the name a second time is NotFound.
  EXPECT_EQ(qrln_consumer_delete(pool, "a", nullptr), 0);
  EXPECT_EQ(qrln_consumer_delete(pool, "a", &err), -1);
  EXPECT_EQ(err->code, QRLN_ERR_NOT_FOUND);
  qrln_error_free(err);
  qrln_consumer_free(c);
  // Freeing null is allowed and does nothing.
  qrln_consumer_free(nullptr);
  qrln_pool_free(pool);
  qrln_client_free(client);
}

}  // namespace
