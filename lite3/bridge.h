/* The nine narrow functions through which the message layer uses lite3 documents. */
#ifndef QUORLANE_LITE3_BRIDGE_H
#define QUORLANE_LITE3_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#include "lite3/types.h" /* the type codes the lookups return */

#ifdef __cplusplus
extern "C" {
#endif

/* Converts JSON text to and from lite3 documents in caller-owned buffers and reads types, offsets
   and counts from them. An offset returned for a nested container can be passed as ofs to the next
   lookup. Failures give -1, a null text or LITE3_TYPE_INVALID. */
int quorlane_lite3_json_dec(const char *json, size_t json_len, uint8_t *buf, size_t *out_buflen,
                            size_t bufsz);
char *quorlane_lite3_json_enc(const uint8_t *buf, size_t buflen, size_t ofs, size_t *out_len);
char *quorlane_lite3_json_enc_pretty(const uint8_t *buf, size_t buflen, size_t ofs,
                                     size_t *out_len);
uint8_t quorlane_lite3_get_root_type(const uint8_t *buf, size_t buflen);
uint8_t quorlane_lite3_get_type(const uint8_t *buf, size_t buflen, size_t ofs, const char *key);
int quorlane_lite3_get_val_ofs(const uint8_t *buf, size_t buflen, size_t ofs, const char *key,
                               size_t *out_ofs);
/* Unlike out_ofs and out_type in its neighbours, out_count must not be null. */
int quorlane_lite3_count(const uint8_t *buf, size_t buflen, size_t ofs, uint32_t *out_count);
/* With three elements, index 2 is the last one accepted; 3 fails with EINVAL. */
int quorlane_lite3_arr_get_type(const uint8_t *buf, size_t buflen, size_t ofs, uint32_t index,
                                uint8_t *out_type);
void quorlane_lite3_free(void *text);

#ifdef __cplusplus
}
#endif

#endif /* QUORLANE_LITE3_BRIDGE_H */
