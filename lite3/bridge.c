/* The nine functions through which the message layer uses lite3 documents: they hash keys, run
 * the container checks the core routines expect, and reduce results to plain codes. */
#include "lite3/bridge.h"

#include <errno.h>
#include <stdlib.h>

#include "lite3/lite3_internal.h"

int quorlane_lite3_json_dec(const char *json, size_t json_len, uint8_t *buf, size_t *out_buflen,
                            size_t bufsz) {
    return lite3_json_dec(buf, out_buflen, bufsz, json, json_len);
}

char *quorlane_lite3_json_enc(const uint8_t *buf, size_t buflen, size_t ofs, size_t *out_len) {
    return lite3_json_enc(buf, buflen, ofs, out_len);
}

char *quorlane_lite3_json_enc_pretty(const uint8_t *buf, size_t buflen, size_t ofs,
                                     size_t *out_len) {
    return lite3_json_enc_pretty(buf, buflen, ofs, out_len);
}

uint8_t quorlane_lite3_get_root_type(const uint8_t *buf, size_t buflen) {
    if (buflen < LITE3_NODE_SIZE || buflen > LITE3_MAX_BUFLEN) {
        errno = EINVAL;
        return LITE3_TYPE_INVALID;
    }
    return buf[0];
}

/* Finds member key of the object at ofs; *out_value points at its type byte. */
static int find_member(const uint8_t *buf, size_t buflen, size_t ofs, const char *key,
                       const uint8_t **out_value) {
    if (!key) {
        errno = EINVAL;
        return -1;
    }
    if (_lite3_check_read(buflen, ofs, buf, LITE3_TYPE_OBJECT) < 0) return -1;
    return lite3_get_impl(buf, buflen, ofs, key, lite3_hashed_key(key, strlen(key)), out_value);
}

uint8_t quorlane_lite3_get_type(const uint8_t *buf, size_t buflen, size_t ofs, const char *key) {
    const uint8_t *v;
    if (find_member(buf, buflen, ofs, key, &v) < 0) return LITE3_TYPE_INVALID;
    return v[0];
}

int quorlane_lite3_get_val_ofs(const uint8_t *buf, size_t buflen, size_t ofs, const char *key,
                               size_t *out_ofs) {
    const uint8_t *v;
    if (find_member(buf, buflen, ofs, key, &v) < 0) return -1;
    if (out_ofs) *out_ofs = (size_t)(v - buf);
    return 0;
}

int quorlane_lite3_count(const uint8_t *buf, size_t buflen, size_t ofs, uint32_t *out_count) {
    if (_lite3_check_read(buflen, ofs, buf, LITE3_TYPE_INVALID) < 0) return -1;
    *out_count = lite3_node_count(buf + ofs);
    return 0;
}

int quorlane_lite3_arr_get_type(const uint8_t *buf, size_t buflen, size_t ofs, uint32_t index,
                                uint8_t *out_type) {
    if (_lite3_check_read(buflen, ofs, buf, LITE3_TYPE_ARRAY) < 0) return -1;
    if (index >= lite3_node_count(buf + ofs)) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t *v;
    if (lite3_get_impl(buf, buflen, ofs, NULL, index, &v) < 0) return -1;
    if (out_type) *out_type = v[0];
    return 0;
}

void quorlane_lite3_free(void *text) { free(text); }
