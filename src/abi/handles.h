// What the opaque C handles hold. No handle refers to another.
#pragma once

#include <memory>
#include <string>

#include "msg/stream.h"
#include "core/pool.h"
#include "msg/consumer.h"
#include "quorlane.h"

struct qrln_client {
  std::string pool_dir;
};

// Shared with the streams opened from it, which read through its descriptor and mapping and
// keep them open after the handle is freed.
struct qrln_pool {
  explicit qrln_pool(qrl::Pool opened)
      : shared(std::make_shared<qrl::Pool>(std::move(opened))), pool(*shared) {}
  std::shared_ptr<qrl::Pool> shared;
  qrl::Pool& pool;
};

struct qrln_stream {
  qrl::Stream stream;
};

struct qrln_consumer {
  qrl::Consumer consumer;
};
