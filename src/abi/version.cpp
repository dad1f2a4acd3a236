// The library's version, the project version the build was configured with.
#include "quorlane.h"

#ifndef QUORLANE_VERSION
#error "QUORLANE_VERSION is set by the build"
#endif

extern "C" {

QRLN_API const char* qrln_version(void) { return QUORLANE_VERSION; }

}  // extern "C"
