/* lite3: JSON-like documents stored as B-trees of 96-byte nodes in one caller-owned buffer.
 *
 * A document is the byte range [0, buflen) of a buffer; byte 0 is the first byte of the root
 * container's top node. Containers are addressed by the offset of their top node. Every
 * function reports failure as -1, NULL or LITE3_TYPE_INVALID with the reason in errno.
 *
 * The format, all integers little-endian, every offset a u32 from the start of the buffer:
 *
 * Node (96 bytes, u32 words):  0 type_word   bits 0-7 type code (6 object, 7 array), 8-31
 *                                            generation (top node only)
 *                              4 slot_keys[7]  probed key hash (object) or index (array), sorted
 *                             32 counts      bits 0-2 slots in use, bits 6-31 element count
 *                                            (top node only)
 *                             36 slot_entries[7]  offsets of the slots' entries
 *                             64 children[8] child node offsets; 0 = none (a leaf when [0] is 0)
 * A container is one B-tree whose top node never moves; its first byte is also the type byte
 * of the container as a value. Depth 0 (top) to 9 is read, deeper is damage.
 *
 * Entry: an array slot points at a value; an object slot at key prefix, key, value, packed.
 * Key prefix: P bytes (1, 2 or 4) holding (K << 2) | (P - 1), K = key length + 1; the key
 * bytes follow with their zero byte. Slot key = djb2(key) + i*i for the probe i (0..127) at
 * which the member found a free slot key.
 *
 * Value: a type byte, then
 *   0 null: nothing   1 bool: 1 byte   2 int: i64   3 float: f64
 *   4 bytes: u32 length L, L bytes   5 string: u32 size S = length + 1, the text, a zero byte
 *   6 object, 7 array: the other 95 bytes of its top node (appended aligned to 4)
 * Replaced entries are zeroed, so documents may hold zero gaps; readers only follow offsets.
 */
#ifndef QUORLANE_LITE3_H
#define QUORLANE_LITE3_H

#include <stddef.h>
#include <stdint.h>

#include "lite3/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Node layout: every field is a little-endian u32. */
#define LITE3_NODE_SIZE 96u
#define LITE3_NODE_SLOTS 7u
#define LITE3_NODE_TYPE_WORD 0u     /* bits 0-7 type code, bits 8-31 generation */
#define LITE3_NODE_SLOT_KEYS 4u     /* [7] probed hash (object) or index (array) */
#define LITE3_NODE_COUNTS 32u       /* bits 0-2 slots in use, bits 6-31 element count */
#define LITE3_NODE_SLOT_ENTRIES 36u /* [7] entry offsets */
#define LITE3_NODE_CHILDREN 64u     /* [8] child node offsets, 0 = none */

#define LITE3_MAX_DEPTH 9u    /* deepest node level below a top node (level 0) */
#define LITE3_MAX_PROBES 128u /* quadratic probes per key */
#define LITE3_MAX_BUFLEN 0xFFFFFFFFull
#define LITE3_MAX_KEY_SIZE ((1u << 30) - 1u)  /* key length + 1 must fit the 4-byte prefix */
#define LITE3_MAX_JSON_NESTING 32u            /* containers, the outermost one included */
#define LITE3_CONTAINER_VAL_LEN 95u           /* payload of an object or array value */

/* Fixed payload size per type code; bytes and strings add the u32 stored after the type byte. */
extern const uint64_t lite3_type_sizes[8];

/* djb2 over the key's bytes (without a terminator). */
uint32_t lite3_djb2(const char *key, size_t len);
/* (len + 1) << 32 | djb2(key): the key size including its zero byte, and its hash. */
uint64_t lite3_hashed_key(const char *key, size_t len);

/* Container checks (EINVAL on failure). expected_type is 6, 7, or LITE3_TYPE_INVALID for either. */
int lite3_check_read(size_t buflen, size_t ofs, const uint8_t *buf, int expected_type);
int lite3_check_build(size_t buflen, size_t bufsz, size_t ofs, const uint8_t *buf,
                      int expected_type);

/* Lookup. key is NULL for an array lookup, whose index is in hashed_key. The caller has run the
 * container check. On success *out_value points at the value's type byte inside buf. */
int lite3_get_impl(const uint8_t *buf, size_t buflen, size_t ofs, const char *key,
                   uint64_t hashed_key, const uint8_t **out_value);

/* Building. The _impl operations expect the builder's container check done by their caller. */
int lite3_init_obj(uint8_t *buf, size_t *out_buflen, size_t bufsz);
int lite3_init_arr(uint8_t *buf, size_t *out_buflen, size_t bufsz);
int lite3_set_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz, const char *key,
                   uint64_t hashed_key, size_t val_len, uint8_t **out_value);
int lite3_set_obj_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                       const char *key, uint64_t hashed_key, size_t *out_ofs);
int lite3_set_arr_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                       const char *key, uint64_t hashed_key, size_t *out_ofs);
int lite3_arr_append_obj_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                              size_t *out_ofs);
int lite3_arr_append_arr_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                              size_t *out_ofs);
int _lite3_set_f64_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                        const char *key, uint64_t hashed_key, double value);
int lite3_arr_append_f64(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                         double value);

/* Iteration in slot-key order. */
typedef struct lite3_iter_state {
    uint32_t generation; /* the buffer's first 4 bytes when the walk started */
    uint32_t node_path[LITE3_MAX_DEPTH + 1];
    uint8_t depth;
    uint8_t slot_path[LITE3_MAX_DEPTH + 1];
} lite3_iter_state;

typedef struct lite3_key_view {
    uint32_t generation;
    uint32_t length; /* without the terminating zero byte */
    const char *chars;
} lite3_key_view;

/* The caller has run the container check (either type). */
int lite3_iter_create_impl(const uint8_t *buf, size_t buflen, size_t ofs,
                           lite3_iter_state *out_iter);
/* 1: an item was delivered, 0: the walk is complete, -1: failure. */
int lite3_iter_next(const uint8_t *buf, size_t buflen, lite3_iter_state *iter,
                    lite3_key_view *out_key, size_t *out_val_ofs);

/* Every item of the container at ofs in iteration order, handed to fn as lite3_iter_next would
 * deliver it (key NULL and key_len 0 for the items of array nodes), failing exactly where a
 * walk with lite3_iter_create_impl and lite3_iter_next would; without the iteration record, so
 * a whole walk costs little more than its items. The caller has run the container check. Returns
 * 0 when every item was delivered, -1 with errno when the walk fails, or the first nonzero value
 * fn returns, which stops the walk. */
typedef int (*lite3_item_fn)(void *ctx, const char *key, uint32_t key_len, size_t val_ofs);
int lite3_walk(const uint8_t *buf, size_t buflen, size_t ofs, lite3_item_fn fn, void *ctx);

/* The same walk with its items stored into items[0, cap) instead of handed to a function, for
 * callers that look at every item anyway: no call per item. Sets *out_count to the number
 * stored. Returns 0 when every item was stored, -1 with errno where lite3_walk fails, or 1 when
 * the container has more than cap items: the walk stops where it would deliver item cap + 1,
 * having stored the first cap, as a function returning 1 for that item would stop it. */
typedef struct lite3_item {
    const char *key; /* NULL for the items of array nodes */
    uint32_t key_len;
    size_t val_ofs;
} lite3_item;
int lite3_walk_items(const uint8_t *buf, size_t buflen, size_t ofs, lite3_item *items, size_t cap,
                     size_t *out_count);

/* JSON conversions. Texts are returned allocated with malloc. */
int lite3_json_dec(uint8_t *buf, size_t *out_buflen, size_t bufsz, const char *json,
                   size_t json_len);
char *lite3_json_enc(const uint8_t *buf, size_t buflen, size_t ofs, size_t *out_len);
char *lite3_json_enc_pretty(const uint8_t *buf, size_t buflen, size_t ofs, size_t *out_len);
/* Standard Base64 with padding, zero-terminated; NULL with ENOMEM. */
char *nibble_base64(const uint8_t *data, size_t len, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* QUORLANE_LITE3_H */
