/* Helpers shared by the lite3 sources; not part of the interface. */
#ifndef QUORLANE_LITE3_INTERNAL_H
#define QUORLANE_LITE3_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lite3/lite3.h"

/* For the few helpers of the per-value loops that the compiler would otherwise keep as calls. */
#if defined(__GNUC__)
#define LITE3_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define LITE3_ALWAYS_INLINE inline
#endif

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

/* The value check, inline for the per-value paths. */
static LITE3_ALWAYS_INLINE int _lite3_check_value_inline(const uint8_t *buf, size_t buflen, size_t v,
                                            size_t *out_size) {
    if (buflen == 0 || v > buflen - 1) {
        errno = EFAULT;
        return -1;
    }
    uint8_t c = buf[v];
    if (c > LITE3_TYPE_ARRAY) {
        errno = EINVAL;
        return -1;
    }
    uint64_t s = lite3_type_sizes[c] + 1;
    if ((uint64_t)v + s > buflen) {
        errno = EFAULT;
        return -1;
    }
    if (c == LITE3_TYPE_BYTES || c == LITE3_TYPE_STRING) {
        s += lite3_load_u32(buf + v + 1);
        if ((uint64_t)v + s > buflen) {
            errno = EFAULT;
            return -1;
        }
    }
    if (out_size) *out_size = (size_t)s;
    return 0;
}

/* The key of the object entry at e: its characters, its length (a stored size of 0 is outside
 * the format and gives 0, never a length past the key) and where its value starts. -1 with
 * errno EFAULT when the entry does not fit in the buffer. */
static LITE3_ALWAYS_INLINE int _lite3_read_key_entry(const uint8_t *buf, size_t buflen, size_t e,
                                                     const char **chars, uint32_t *length,
                                                     size_t *value_ofs) {
    if (buflen < 4 || e > buflen - 4) {
        errno = EFAULT;
        return -1;
    }
    /* Four bytes are there (checked above); keep the P that the prefix has. */
    uint32_t p = (buf[e] & 3u) + 1;
    uint32_t prefix = lite3_load_u32(buf + e) & (uint32_t)(0xFFFFFFFFull >> (32 - 8 * p));
    uint64_t k = prefix >> 2;
    if (k > buflen || e + p > buflen - k) {
        errno = EFAULT;
        return -1;
    }
    *chars = (const char *)buf + e + p;
    *length = k ? (uint32_t)(k - 1) : 0;
    *value_ofs = e + p + (size_t)k;
    return 0;
}

/* One step of the in-order walk (lite3_iter_next), inline for the rendering loop. */
static LITE3_ALWAYS_INLINE int _lite3_iter_next(const uint8_t *buf, size_t buflen, lite3_iter_state *iter,
                                   lite3_key_view *out_key, size_t *out_val_ofs) {
    /* A record left by a failed step is never stepped again; refuse rather than index past it. */
    if (iter->depth > LITE3_MAX_DEPTH || lite3_load_u32(buf) != iter->generation) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t *node = buf + iter->node_path[iter->depth];
    if (!((node[0] & ~1u) == LITE3_TYPE_OBJECT)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t j = iter->slot_path[iter->depth];
    uint32_t n = lite3_node_slots(node);
    /* ">=" rather than "==": a damaged node may hold fewer slots than the walk has passed. */
    if (iter->depth == 0 && j >= n) return 0;

    size_t e = lite3_node_field(node, LITE3_NODE_SLOT_ENTRIES, j);
    size_t v = e;
    if (node[0] == LITE3_TYPE_OBJECT) {
        const char *chars;
        uint32_t length;
        if (_lite3_read_key_entry(buf, buflen, e, &chars, &length, &v) < 0) return -1;
        if (out_key) {
            out_key->generation = iter->generation;
            out_key->length = length;
            out_key->chars = chars;
        }
    }
    if (out_val_ofs) {
        if (_lite3_check_value_inline(buf, buflen, v, NULL) < 0) return -1;
        *out_val_ofs = v;
    }

    /* Advance: after slot j comes the leftmost leaf below child j + 1, if any. */
    uint32_t jn = ++iter->slot_path[iter->depth];
    uint32_t c = lite3_node_field(node, LITE3_NODE_CHILDREN, jn);
    while (c != 0) {
        uint32_t next = iter->depth + 1u;
        if (next > LITE3_MAX_DEPTH) {
            iter->depth = LITE3_MAX_DEPTH + 1;
            errno = EBADMSG;
            return -1;
        }
        if (c > buflen - LITE3_NODE_SIZE) {
            iter->depth = (uint8_t)next;
            errno = EFAULT;
            return -1;
        }
        iter->node_path[next] = c;
        iter->slot_path[next] = 0;
        iter->depth = (uint8_t)next;
        c = lite3_node_field(buf + c, LITE3_NODE_CHILDREN, 0);
    }
    /* Climb out of finished nodes; the parent's slot index already names the separating slot. */
    while (iter->depth > 0 &&
           iter->slot_path[iter->depth] >= lite3_node_slots(buf + iter->node_path[iter->depth]))
        iter->depth--;
    return 1;
}

#endif /* QUORLANE_LITE3_INTERNAL_H */
