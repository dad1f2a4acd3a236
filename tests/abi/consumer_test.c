/* A durable consumer from C, as a worker uses it: claim, acknowledge, hand back, and the
 * consumer's record and list. */
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "quorlane.h"
#include "tempdir.h"

/* File-wide because next_seq and main share it, and because EXPECT_FAILS refers to a variable of
   exactly this name. */
static qrln_error *err;

/* The next delivery within `timeout_ms`: its number (0: none), with `deliveries` set. */
static uint64_t next_seq(qrln_consumer *consumer, uint64_t timeout_ms, uint32_t *deliveries) {
  qrln_buf message = {0};
  qrln_delivery delivery;
  memset(&delivery, 0, sizeof delivery);
  const int32_t got = qrln_consumer_next(consumer, timeout_ms, 1, &message, &delivery, &err);
  CHECK(got >= 0);
  /* Without a delivery `deliveries` keeps its old value, so callers test the returned number
     first. */
  if (got != 1) return 0;
  char want[32];
  /* The number from the delivery record must also appear in the JSON text, which ties the two
     outputs to the same message. */
  snprintf(want, sizeof want, "\"seq\":%llu", (unsigned long long)delivery.seq);
  CHECK(message.len > 0 && strstr((const char *)message.data, want) != NULL);
  CHECK(delivery.lost_count == 0);
  *deliveries = delivery.deliveries;
  qrln_buf_free(&message);
  return delivery.seq;
}

int main(void) {
  qrln_client *client = NULL;
  qrln_pool *pool = NULL;
  CHECK(qrln_client_new(tempdir_make(), &client, &err) == 0);
  CHECK(qrln_pool_create(client, "orders", 0, &pool, &err) == 0);
  for (int i = 1; i <= 3; i++) {
    char json[32];
    snprintf(json, sizeof json, "{\"order\":%d}", i);
    CHECK(qrln_pool_append_json(pool, (const uint8_t *)json, strlen(json), NULL, 0, 0, NULL,
                                &err) == -1); /* out_message NULL: stored all the same */
    /* Each append above fails by design and hands back an error record, which is released before
       the next call overwrites the pointer. */
    qrln_error_free(err);
    err = NULL;
  }

  qrln_consumer_options options;
  qrln_consumer_options_init(&options);
  CHECK(options.start == QRLN_START_OLDEST && options.ack_wait_ms == 30000);
  CHECK(options.max_deliver == 0 && options.max_ack_pending == 1000);
  CHECK(options.ack_policy == QRLN_ACK_EXPLICIT);
  /* Differs from the default of 30000, so the 10000 read back from the info below must come from
     this option. It also outlasts the waits below, so message 2 comes back through the nak and not
     through an expired wait. */
  options.ack_wait_ms = 10000;
  qrln_consumer *billing = NULL;
  /* The argument after the options decides about a missing consumer: 0 fails with not found, 1 in
     the next call creates it. */
  EXPECT_FAILS(qrln_consumer_open(pool, "billing", &options, 0, &billing, &err),
               QRLN_ERR_NOT_FOUND, "consumer not found");
  CHECK(qrln_consumer_open(pool, "billing", &options, 1, &billing, &err) == 0);
  qrln_consumer *again = NULL;
  EXPECT_FAILS(qrln_consumer_create(pool, "billing", &options, &again, &err), QRLN_ERR_USAGE,
               "consumer already exists");
  CHECK(again == NULL);

  uint32_t deliveries = 0;
  CHECK(next_seq(billing, 1000, &deliveries) == 1 && deliveries == 1);
  CHECK(qrln_consumer_ack(billing, 1, &err) == 0);
  CHECK(qrln_consumer_ack(billing, 1, &err) == 0); /* twice is fine */
  /* Message 3 is in the pool, but this consumer has not been handed it yet, so there is nothing to
     acknowledge. */
  EXPECT_FAILS(qrln_consumer_ack(billing, 3, &err), QRLN_ERR_NOT_FOUND, "message not delivered");
  CHECK(next_seq(billing, 1000, &deliveries) == 2 && deliveries == 1);
  CHECK(qrln_consumer_nak(billing, 2, 0, &err) == 0); /* handed out again at once */
  /* The returned message comes ahead of message 3, which is still undelivered, and its count rises
     to 2. */
  CHECK(next_seq(billing, 1000, &deliveries) == 2 && deliveries == 2);
  CHECK(next_seq(billing, 1000, &deliveries) == 3 && deliveries == 1);
  /* Settles messages 2 and 3 in one call; both were handed out and neither was acknowledged. */
  CHECK(qrln_consumer_ack_upto(billing, 3, &err) == 0);
  CHECK(next_seq(billing, 10, &deliveries) == 0); /* nothing within 10 ms */

  struct qrln_consumer_info info;
  CHECK(qrln_consumer_info(billing, &info, &err) == 0);
  CHECK_STR(info.name, "billing");
  /* Both positions stand one past the last message: with 1 to 3 claimed and acknowledged, each is
     4. */
  CHECK(info.ack_wait_ms == 10000 && info.claim_seq == 4 && info.ack_floor == 4);
  /* Four hand-outs took place (1, 2, 2, 3), but delivered counts the three messages and
     redelivered the one repeat. The second ack of message 1 does not raise acked. */
  CHECK(info.pending == 0 && info.lag == 0 && info.delivered == 3 && info.acked == 3);
  CHECK(info.redelivered == 1 && info.lost == 0 && !info.has_oldest_pending_age);

  struct qrln_consumer_info *list = NULL;
  size_t count = 0;
  CHECK(qrln_consumer_list(pool, &list, &count, &err) == 0);
  CHECK(count == 1 && list != NULL && strcmp(list[0].name, "billing") == 0);
  qrln_consumer_info_list_free(list);
  qrln_consumer_free(billing);
  qrln_consumer_free(NULL);

  CHECK(qrln_consumer_delete(pool, "billing", &err) == 0);
  /* Cleared because the array it pointed to has been freed; an empty list must leave it null with
     a count of 0. */
  list = NULL;
  CHECK(qrln_consumer_list(pool, &list, &count, &err) == 0);
  CHECK(count == 0 && list == NULL);

  qrln_pool_free(pool);
  qrln_client_free(client);
  tempdir_remove();
  return check_finish("consumer_test");
}
