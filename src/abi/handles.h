// What the opaque C handles hold. No handle refers to another.
#pragma once

#include <string>



#include "quorlane.h"

struct qrln_client {
  std::string pool_dir;
};


