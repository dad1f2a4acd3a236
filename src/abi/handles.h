// What the opaque C handles hold. No handle refers to another.
#pragma once

#include <string>

#include "msg/stream.h"
#include "core/pool.h"
#include "msg/consumer.h"
#include "quorlane.h"

struct qrln_client {
  std::string pool_dir;
};

struct qrln_pool {
  qrl::Pool pool;
};

struct qrln_stream {
  qrl::Stream stream;
};

struct qrln_consumer {
  qrl::Consumer consumer;
};
