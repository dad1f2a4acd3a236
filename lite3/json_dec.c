/* JSON text to a lite3 document: yyjson parses, the tree is stored depth first in text order. */
#include <errno.h>
#include <yyjson.h>

#include "lite3/lite3_internal.h"

/* The document under construction. Every container in it was created by this conversion, so
 * the builder's container check (capacity, used length, offset, type byte) holds by
 * construction for each of them: it is made once for the capacity and never repeated. */
typedef struct dec_ctx {
    uint8_t *buf;
    size_t buflen;
    size_t bufsz;
} dec_ctx;

/* Copies k bytes (a key or a string) with two overlapping loads, without reading past them;
 * most are short, and a library call would cost more than the copy. */
static inline void copy_small(uint8_t *dst, const char *src, size_t k) {
    if (k >= 8 && k <= 16) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + k - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + k - 8, &b, 8);
    } else if (k >= 4 && k < 8) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + k - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + k - 4, &b, 4);
    } else if (k < 4) {
        for (size_t i = 0; i < k; i++) dst[i] = (uint8_t)src[i];
    } else {
        memcpy(dst, src, k);
    }
}

/* lite3_set_impl for a new member or element, without a split: the common step of a
 * conversion. Whenever the descent meets anything else (a full node, the slot key already
 * taken, a bad child) it hands over to lite3_set_impl before it has changed a byte, so the
 * document comes out exactly as if lite3_set_impl had done every step. An array being
 * converted only ever grows at its end: its new index sorts after every slot key. */
static LITE3_ALWAYS_INLINE uint8_t *dec_set(dec_ctx *cx, size_t ofs, const char *key, uint64_t hashed_key,
                               size_t val_len) {
    uint8_t *buf = cx->buf;
    uint64_t k = key ? hashed_key >> 32 : 0;
    uint32_t t = (uint32_t)hashed_key;
    const uint8_t *node = buf + ofs;
    size_t buflen = cx->buflen;
    for (uint32_t depth = 0;; depth++) {
        uint32_t n = lite3_node_slots(node);
        if (n == LITE3_NODE_SLOTS) goto general;
        uint32_t j = n;
        if (key) {
            j = lite3_node_find(node, n, t);
            if (j < n && lite3_node_field(node, LITE3_NODE_SLOT_KEYS, j) == t) goto general;
        }
        if (lite3_node_field(node, LITE3_NODE_CHILDREN, 0) == 0) {
            uint8_t *leaf = (uint8_t *)node;
            uint32_t p = lite3_prefix_width(k);
            uint64_t head = p + k;
            int container = val_len == LITE3_CONTAINER_VAL_LEN;
            size_t pad = lite3_value_pad(buflen, head, container);
            uint8_t *top = buf + ofs;
            lite3_store_u32(top, lite3_load_u32(top) + 256u); /* generation + 1, even on failure */
            if (k > LITE3_MAX_KEY_SIZE) {
                errno = EINVAL;
                return NULL;
            }
            if ((uint64_t)buflen + pad + head + 1 + val_len > cx->bufsz) {
                errno = ENOBUFS;
                return NULL;
            }
            for (uint32_t s = n; s > j; s--) {
                lite3_node_set(leaf, LITE3_NODE_SLOT_KEYS, s,
                               lite3_node_field(leaf, LITE3_NODE_SLOT_KEYS, s - 1));
                lite3_node_set(leaf, LITE3_NODE_SLOT_ENTRIES, s,
                               lite3_node_field(leaf, LITE3_NODE_SLOT_ENTRIES, s - 1));
            }
            lite3_node_set(leaf, LITE3_NODE_SLOT_KEYS, j, t);
            lite3_store_u32(leaf + LITE3_NODE_COUNTS, lite3_load_u32(leaf + LITE3_NODE_COUNTS) + 1);
            for (size_t i = 0; i < pad; i++) buf[buflen + i] = 0;
            size_t e = buflen + pad;
            lite3_node_set(leaf, LITE3_NODE_SLOT_ENTRIES, j, (uint32_t)e);
            lite3_store_u32(top + LITE3_NODE_COUNTS, lite3_load_u32(top + LITE3_NODE_COUNTS) + 64u);
            uint8_t *v = buf + e;
            if (p) {
                uint32_t prefix = (uint32_t)(k << 2) | (p - 1);
                for (uint32_t i = 0; i < p; i++) v[i] = (uint8_t)(prefix >> (8 * i));
                copy_small(v + p, key, (size_t)k);
                v += head;
            }
            cx->buflen = (size_t)(v - buf) + 1 + val_len;
            return v;
        }
        uint32_t c = lite3_node_field(node, LITE3_NODE_CHILDREN, j);
        if (c > buflen - LITE3_NODE_SIZE || depth + 1 > LITE3_MAX_DEPTH) goto general;
        node = buf + c;
    }
general:;
    uint8_t *v;
    if (lite3_set_impl(buf, &cx->buflen, ofs, cx->bufsz, key, hashed_key, val_len, &v) < 0)
        return NULL;
    return v;
}

static int _lite3_json_dec_obj(dec_ctx *cx, size_t ofs, size_t depth, yyjson_val *obj);
static int _lite3_json_dec_arr(dec_ctx *cx, size_t ofs, size_t depth, yyjson_val *arr);

/* The stored type code by the reader's type (bits 0-2 of its tag) and subtype (bits 3-4), at
 * type * 4 + subtype; every subtype
 * of a type taken as the type, as the reader's accessors do; 0xFF where there is no mapping.
 * Unsigned integers of 2^63 and more are turned into floats by store_value. */
#define NO_MAPPING 0xFF
#define FOR_SUBTYPES(t) t, t, t, t
static const uint8_t stored_type[32] = {
    FOR_SUBTYPES(NO_MAPPING),        /* none */
    FOR_SUBTYPES(NO_MAPPING),        /* raw */
    FOR_SUBTYPES(LITE3_TYPE_NULL),   /* null */
    FOR_SUBTYPES(LITE3_TYPE_BOOL),   /* boolean */
    LITE3_TYPE_I64,                  /* number: unsigned */
    LITE3_TYPE_I64,                  /* signed */
    LITE3_TYPE_F64,                  /* real */
    NO_MAPPING,                      /* no such subtype */
    FOR_SUBTYPES(LITE3_TYPE_STRING), /* string */
    FOR_SUBTYPES(LITE3_TYPE_ARRAY),  /* array */
    FOR_SUBTYPES(LITE3_TYPE_OBJECT), /* object */
};

/* Stores one JSON value under key (object) or at the next index (key NULL, array): one
 * reservation of the value's size, then its type byte and payload. */
static LITE3_ALWAYS_INLINE int store_value(dec_ctx *cx, size_t ofs, size_t depth, const char *key,
                                           uint64_t hashed_key, yyjson_val *val) {
    uint8_t tag = unsafe_yyjson_get_tag(val) & (YYJSON_TYPE_MASK | YYJSON_SUBTYPE_MASK);
    uint8_t type = stored_type[(tag & YYJSON_TYPE_MASK) << 2 | tag >> YYJSON_TYPE_BIT];
    if (type == NO_MAPPING) {
        errno = EINVAL;
        return -1;
    }
    size_t val_len = (size_t)lite3_type_sizes[type];
    uint64_t payload = val->uni.u64; /* integer, or the bits of the binary64 */
    size_t n = 0;
    if (type == LITE3_TYPE_STRING) {
        n = unsafe_yyjson_get_len(val);
        if (n >= LITE3_MAX_BUFLEN) {
            errno = ENOBUFS; /* cannot fit any buffer a document may have */
            return -1;
        }
        val_len += n + 1;
    } else if (tag == (YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT) && payload > (uint64_t)INT64_MAX) {
        /* Beyond the signed range: the nearest binary64 (the conversion rounds to even). */
        double d = (double)payload;
        memcpy(&payload, &d, sizeof payload);
        type = LITE3_TYPE_F64;
    }
    uint8_t *v = dec_set(cx, ofs, key, hashed_key, val_len);
    if (!v) return -1;
    v[0] = type;
    switch (type) {
    case LITE3_TYPE_NULL:
        return 0;
    case LITE3_TYPE_BOOL:
        v[1] = (tag & YYJSON_SUBTYPE_MASK) != YYJSON_SUBTYPE_FALSE;
        return 0;
    case LITE3_TYPE_I64:
    case LITE3_TYPE_F64:
        lite3_store_u64(v + 1, payload);
        return 0;
    case LITE3_TYPE_STRING:
        lite3_store_u32(v + 1, (uint32_t)(n + 1));
        copy_small(v + 5, val->uni.str, n);
        v[5 + n] = 0;
        return 0;
    case LITE3_TYPE_ARRAY:
        memset(v + 1, 0, LITE3_CONTAINER_VAL_LEN);
        return _lite3_json_dec_arr(cx, (size_t)(v - cx->buf), depth, val);
    default:
        memset(v + 1, 0, LITE3_CONTAINER_VAL_LEN);
        return _lite3_json_dec_obj(cx, (size_t)(v - cx->buf), depth, val);
    }
}

static int _lite3_json_dec_obj_switch(dec_ctx *cx, size_t ofs, size_t depth, yyjson_val *key,
                                      yyjson_val *val) {
    /* The key ends at its first zero byte: an escaped NUL in a member name cuts it there.
     * One pass finds that end and hashes. */
    const char *name = key->uni.str;
    size_t full = unsafe_yyjson_get_len(key), len = 0;
    uint32_t h = 5381;
    /* Four bytes a step while none is zero: h * 33^4 + c0 * 33^3 + c1 * 33^2 + c2 * 33 + c3 is
     * the same djb2 value (mod 2^32) with a shorter chain of dependent multiplications. */
    for (; len + 4 <= full; len += 4) {
        uint32_t w;
        memcpy(&w, name + len, sizeof w);
        if ((w - 0x01010101u) & ~w & 0x80808080u) break;
        const uint8_t *c = (const uint8_t *)name + len;
        h = h * 1185921u + c[0] * 35937u + c[1] * 1089u + c[2] * 33u + c[3];
    }
    for (; len < full && name[len] != 0; len++) h = h * 33u + (uint8_t)name[len];
    if (len + 1 > LITE3_MAX_KEY_SIZE) {
        errno = EINVAL;
        return -1;
    }
    return store_value(cx, ofs, depth, name, (uint64_t)(len + 1) << 32 | h, val);
}

static int _lite3_json_dec_arr_switch(dec_ctx *cx, size_t ofs, size_t depth, yyjson_val *val) {
    return store_value(cx, ofs, depth, NULL, lite3_node_count(cx->buf + ofs), val);
}

/* The members of obj, stored into the object at ofs; the members sit right after their keys
 * in yyjson's flat tree, and each value's size says where the next key starts. */
static int store_members(dec_ctx *cx, size_t ofs, size_t depth, yyjson_val *obj) {
    size_t n = unsafe_yyjson_get_len(obj);
    yyjson_val *key = n ? unsafe_yyjson_get_first(obj) : NULL;
    for (; n; n--) {
        yyjson_val *val = key + 1;
        if (_lite3_json_dec_obj_switch(cx, ofs, depth, key, val) < 0) return -1;
        key = unsafe_yyjson_get_next(val);
    }
    return 0;
}

static int store_elements(dec_ctx *cx, size_t ofs, size_t depth, yyjson_val *arr) {
    size_t n = unsafe_yyjson_get_len(arr);
    yyjson_val *val = n ? unsafe_yyjson_get_first(arr) : NULL;
    for (; n; n--) {
        if (_lite3_json_dec_arr_switch(cx, ofs, depth, val) < 0) return -1;
        val = unsafe_yyjson_get_next(val);
    }
    return 0;
}

static int _lite3_json_dec_obj(dec_ctx *cx, size_t ofs, size_t depth, yyjson_val *obj) {
    if (depth + 1 > LITE3_MAX_JSON_NESTING) {
        errno = EINVAL;
        return -1;
    }
    return store_members(cx, ofs, depth + 1, obj);
}

static int _lite3_json_dec_arr(dec_ctx *cx, size_t ofs, size_t depth, yyjson_val *arr) {
    if (depth + 1 > LITE3_MAX_JSON_NESTING) {
        errno = EINVAL;
        return -1;
    }
    return store_elements(cx, ofs, depth + 1, arr);
}

static int _lite3_json_dec_doc(uint8_t *buf, size_t *out_buflen, size_t bufsz, yyjson_doc *doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    int is_arr = yyjson_is_arr(root);
    if (is_arr) {
        if (lite3_init_arr(buf, out_buflen, bufsz) < 0) return -1;
    } else if (yyjson_is_obj(root)) {
        if (lite3_init_obj(buf, out_buflen, bufsz) < 0) return -1;
    } else {
        errno = EINVAL;
        return -1;
    }
    if (bufsz > LITE3_MAX_BUFLEN) {
        errno = EINVAL; /* offsets are 32-bit; also refuses an empty root */
        return -1;
    }
    dec_ctx cx = {buf, *out_buflen, bufsz};
    int r = is_arr ? store_elements(&cx, 0, 1, root) : store_members(&cx, 0, 1, root);
    *out_buflen = cx.buflen;
    return r;
}

int lite3_json_dec(uint8_t *buf, size_t *out_buflen, size_t bufsz, const char *json,
                   size_t json_len) {
    yyjson_read_err err;
    /* Flags 0 never write to the text, so the const cast is sound. */
    yyjson_doc *doc = yyjson_read_opts((char *)json, json_len, 0, NULL, &err);
    if (!doc) {
        errno = EINVAL;
        return -1;
    }
    int r = _lite3_json_dec_doc(buf, out_buflen, bufsz, doc);
    int saved = errno;
    yyjson_doc_free(doc);
    errno = saved;
    return r;
}
