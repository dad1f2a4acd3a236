/* Helpers shared by the lite3 sources; not part of the interface. */
#ifndef QUORLANE_LITE3_INTERNAL_H
#define QUORLANE_LITE3_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lite3/lite3.h"

/* Nodes and numbers may sit at any offset (a container written over an old string keeps the
 * string's position), so every access is an unaligned copy; on big-endian hosts byte by byte. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static inline uint32_t lite3_load_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static inline void lite3_store_u32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

static inline uint64_t lite3_load_u64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static inline void lite3_store_u64(uint8_t *p, uint64_t v) { memcpy(p, &v, sizeof v); }
#else
static inline uint32_t lite3_load_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void lite3_store_u32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline uint64_t lite3_load_u64(const uint8_t *p) {
    return (uint64_t)lite3_load_u32(p) | (uint64_t)lite3_load_u32(p + 4) << 32;
}

static inline void lite3_store_u64(uint8_t *p, uint64_t v) {
    lite3_store_u32(p, (uint32_t)v);
    lite3_store_u32(p + 4, (uint32_t)(v >> 32));
}
#endif

static inline uint32_t lite3_node_field(const uint8_t *node, uint32_t field, uint32_t i) {
    return lite3_load_u32(node + field + 4u * i);
}

static inline void lite3_node_set(uint8_t *node, uint32_t field, uint32_t i, uint32_t v) {
    lite3_store_u32(node + field + 4u * i, v);
}

static inline uint32_t lite3_node_slots(const uint8_t *node) {
    return lite3_load_u32(node + LITE3_NODE_COUNTS) & 7u;
}

static inline uint32_t lite3_node_count(const uint8_t *node) {
    return lite3_load_u32(node + LITE3_NODE_COUNTS) >> 6;
}

/* Width of the key-size prefix for key size k (0 for arrays, which have no key). */
static inline uint32_t lite3_prefix_width(uint64_t k) {
    if (k == 0) return 0;
    if (k < 64) return 1;
    if (k < 16384) return 2;
    return 4;
}

/* First slot whose key is at least t, or the slot count. */
static inline uint32_t lite3_node_find(const uint8_t *node, uint32_t n, uint32_t t) {
    uint32_t j = 0;
    while (j < n && lite3_node_field(node, LITE3_NODE_SLOT_KEYS, j) < t) j++;
    return j;
}

/* Zero padding that puts a container value's top node on a multiple of 4. */
static inline size_t lite3_value_pad(size_t buflen, uint64_t head, int container) {
    return container ? (size_t)((4 - (buflen + head) % 4) % 4) : 0;
}

/* Writes the entry head (prefix and key) at e and returns the value position. */
static inline uint8_t *lite3_write_entry_head(uint8_t *buf, size_t e, const char *key, uint64_t k,
                                              uint32_t p) {
    if (p != 0) {
        uint32_t prefix = (uint32_t)(k << 2) | (p - 1);
        for (uint32_t i = 0; i < p; i++) buf[e + i] = (uint8_t)(prefix >> (8 * i));
        memcpy(buf + e + p, key, (size_t)k);
    }
    return buf + e + p + k;
}

/* The container checks, inline for the per-value paths. */
static inline int _lite3_check_read(size_t buflen, size_t ofs, const uint8_t *buf,
                                    int expected_type) {
    if (buflen > LITE3_MAX_BUFLEN || buflen < LITE3_NODE_SIZE || ofs > buflen - LITE3_NODE_SIZE) {
        errno = EINVAL;
        return -1;
    }
    uint8_t t = buf[ofs];
    int ok = expected_type == LITE3_TYPE_INVALID
                 ? (t == LITE3_TYPE_OBJECT || t == LITE3_TYPE_ARRAY)
                 : t == expected_type;
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

static inline int _lite3_check_build(size_t buflen, size_t bufsz, size_t ofs, const uint8_t *buf,
                                     int expected_type) {
    if (bufsz > LITE3_MAX_BUFLEN || buflen > bufsz) {
        errno = EINVAL;
        return -1;
    }
    return _lite3_check_read(buflen, ofs, buf, expected_type);
}

enum { LITE3_ENTRY_MATCH = 0, LITE3_ENTRY_OTHER_KEY = 1 };

/* Reads the object entry at e and compares its key with key (size k, prefix width w).
 * Returns LITE3_ENTRY_MATCH with the value offset in *out_val, LITE3_ENTRY_OTHER_KEY when the
 * slot belongs to a different key, or -1 with errno. */
int _lite3_read_entry(const uint8_t *buf, size_t buflen, size_t e, const char *key, uint64_t k,
                      uint32_t w, size_t *out_val);

/* Checks the value at v lies inside the buffer with a valid type; stores its size. */
int _lite3_check_value(const uint8_t *buf, size_t buflen, size_t v, size_t *out_size);

#endif /* QUORLANE_LITE3_INTERNAL_H */
