// Client handle and the release of the records the library hands out.
#include <cstdlib>
#include <cstring>
#include <new>

#include "abi/c_text.h"
#include "abi/fail.h"
#include "abi/handles.h"
#include "msg/local_client.h"

using qrl::abi::fail;
using qrl::abi::fail_usage;

extern "C" {

// Creates the client handle, which holds just a pool directory, and frees the handles and records
// given to callers. A null pool_dir selects the directory of a default LocalClient.
QRLN_API int32_t qrln_client_new(const char* pool_dir, qrln_client** out_client,
                                 qrln_error** out_err) {
  if (out_client == nullptr) return fail_usage(out_err, "out_client is null");
  std::string dir;
  if (pool_dir == nullptr) {
    dir = qrl::LocalClient().pool_dir();
  } else {
    std::string_view text(pool_dir);
    if (!qrl::abi::is_utf8(text)) return fail_usage(out_err, "pool_dir is not valid UTF-8");
    dir.assign(text);
  }
  *out_client = new qrln_client{std::move(dir)};
  return 0;
}

QRLN_API void qrln_client_free(qrln_client* client) { delete client; }

// The message and path are separate allocations, released before the record that points to them;
// either may be null, which free accepts.
QRLN_API void qrln_error_free(qrln_error* err) {
  if (err == nullptr) return;
  std::free(err->message);
  std::free(err->path);
  std::free(err);
}

QRLN_API void qrln_buf_free(qrln_buf* buf) {
  if (buf == nullptr) return;
  if (buf->data != nullptr && buf->len != 0) std::free(buf->data);
  // Clearing the fields lets a second call on the same buffer find nothing to free.
  buf->data = nullptr;
  buf->len = 0;
}

QRLN_API void qrln_lite3_frame_free(qrln_lite3_frame* frame) {
  if (frame == nullptr) return;
  if (frame->payload != nullptr && frame->payload_len != 0) std::free(frame->payload);
  // The record itself belongs to the caller, so it is zeroed and not freed.
  std::memset(frame, 0, sizeof(*frame));
}

}  // extern "C"
