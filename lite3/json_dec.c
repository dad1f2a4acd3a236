/* JSON text to a lite3 document: yyjson parses, the tree is stored depth first in text order. */
#include <errno.h>
#include <yyjson.h>

#include "lite3/lite3_internal.h"

static int _lite3_json_dec_obj(uint8_t *buf, size_t *out_buflen, size_t ofs, size_t bufsz,
                               size_t depth, yyjson_doc *doc, yyjson_val *obj);
static int _lite3_json_dec_arr(uint8_t *buf, size_t *out_buflen, size_t ofs, size_t bufsz,
                               size_t depth, yyjson_doc *doc, yyjson_val *arr);

static void write_i64(uint8_t *v, int64_t x) {
    v[0] = LITE3_TYPE_I64;
    lite3_store_u64(v + 1, (uint64_t)x);
}

static void write_real(uint8_t *v, double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    v[0] = LITE3_TYPE_F64;
    lite3_store_u64(v + 1, bits);
}

/* Stores one JSON value under key (object) or at the next index (key NULL, array). */
static int store_value(uint8_t *buf, size_t *out_buflen, size_t ofs, size_t bufsz, size_t depth,
                       yyjson_doc *doc, const char *key, uint64_t hashed_key, yyjson_val *val) {
    uint8_t *v;
    switch (yyjson_get_type(val)) {
    case YYJSON_TYPE_NULL:
        if (lite3_set_impl(buf, out_buflen, ofs, bufsz, key, hashed_key, 0, &v) < 0) return -1;
        v[0] = LITE3_TYPE_NULL;
        return 0;
    case YYJSON_TYPE_BOOL:
        if (lite3_set_impl(buf, out_buflen, ofs, bufsz, key, hashed_key, 1, &v) < 0) return -1;
        v[0] = LITE3_TYPE_BOOL;
        v[1] = yyjson_get_bool(val) ? 1 : 0;
        return 0;
    case YYJSON_TYPE_NUM:
        switch (yyjson_get_subtype(val)) {
        case YYJSON_SUBTYPE_UINT: {
            uint64_t u = yyjson_get_uint(val);
            if (u > (uint64_t)INT64_MAX) {
                /* Beyond the signed range: the nearest binary64 (the conversion rounds to even). */
                if (key) return _lite3_set_f64_impl(buf, out_buflen, ofs, bufsz, key, hashed_key,
                                                    (double)u);
                return lite3_arr_append_f64(buf, out_buflen, ofs, bufsz, (double)u);
            }
            if (lite3_set_impl(buf, out_buflen, ofs, bufsz, key, hashed_key, 8, &v) < 0) return -1;
            write_i64(v, (int64_t)u);
            return 0;
        }
        case YYJSON_SUBTYPE_SINT:
            if (lite3_set_impl(buf, out_buflen, ofs, bufsz, key, hashed_key, 8, &v) < 0) return -1;
            write_i64(v, yyjson_get_sint(val));
            return 0;
        case YYJSON_SUBTYPE_REAL:
            if (lite3_set_impl(buf, out_buflen, ofs, bufsz, key, hashed_key, 8, &v) < 0) return -1;
            write_real(v, yyjson_get_real(val));
            return 0;
        default:
            errno = EINVAL;
            return -1;
        }
    case YYJSON_TYPE_STR: {
        size_t n = yyjson_get_len(val);
        if (n >= LITE3_MAX_BUFLEN) {
            errno = ENOBUFS; /* cannot fit any buffer a document may have */
            return -1;
        }
        if (lite3_set_impl(buf, out_buflen, ofs, bufsz, key, hashed_key, n + 5, &v) < 0) return -1;
        v[0] = LITE3_TYPE_STRING;
        lite3_store_u32(v + 1, (uint32_t)(n + 1));
        memcpy(v + 5, yyjson_get_str(val), n);
        v[5 + n] = 0;
        return 0;
    }
    case YYJSON_TYPE_ARR: {
        size_t child;
        int r = key ? lite3_set_arr_impl(buf, out_buflen, ofs, bufsz, key, hashed_key, &child)
                    : lite3_arr_append_arr_impl(buf, out_buflen, ofs, bufsz, &child);
        if (r < 0) return -1;
        return _lite3_json_dec_arr(buf, out_buflen, child, bufsz, depth, doc, val);
    }
    case YYJSON_TYPE_OBJ: {
        size_t child;
        int r = key ? lite3_set_obj_impl(buf, out_buflen, ofs, bufsz, key, hashed_key, &child)
                    : lite3_arr_append_obj_impl(buf, out_buflen, ofs, bufsz, &child);
        if (r < 0) return -1;
        return _lite3_json_dec_obj(buf, out_buflen, child, bufsz, depth, doc, val);
    }
    default:
        errno = EINVAL;
        return -1;
    }
}

static int _lite3_json_dec_obj_switch(uint8_t *buf, size_t *out_buflen, size_t ofs, size_t bufsz,
                                      size_t depth, yyjson_doc *doc, yyjson_val *key,
                                      yyjson_val *val) {
    /* The key ends at its first zero byte: an escaped NUL in a member name cuts it there.
     * One pass finds that end and hashes. */
    const char *name = yyjson_get_str(key);
    size_t full = yyjson_get_len(key), len = 0;
    uint32_t h = 5381;
    for (; len < full && name[len] != 0; len++) h = h * 33u + (uint8_t)name[len];
    if (len + 1 > LITE3_MAX_KEY_SIZE) {
        errno = EINVAL;
        return -1;
    }
    if (_lite3_check_build(*out_buflen, bufsz, ofs, buf, LITE3_TYPE_OBJECT) < 0) return -1;
    return store_value(buf, out_buflen, ofs, bufsz, depth, doc, name, (uint64_t)(len + 1) << 32 | h,
                       val);
}

static int _lite3_json_dec_arr_switch(uint8_t *buf, size_t *out_buflen, size_t ofs, size_t bufsz,
                                      size_t depth, yyjson_doc *doc, yyjson_val *val) {
    if (_lite3_check_build(*out_buflen, bufsz, ofs, buf, LITE3_TYPE_ARRAY) < 0) return -1;
    return store_value(buf, out_buflen, ofs, bufsz, depth, doc, NULL, lite3_node_count(buf + ofs),
                       val);
}

static int _lite3_json_dec_obj(uint8_t *buf, size_t *out_buflen, size_t ofs, size_t bufsz,
                               size_t depth, yyjson_doc *doc, yyjson_val *obj) {
    if (depth + 1 > LITE3_MAX_JSON_NESTING) {
        errno = EINVAL;
        return -1;
    }
    yyjson_obj_iter it;
    yyjson_obj_iter_init(obj, &it);
    yyjson_val *key;
    while ((key = yyjson_obj_iter_next(&it)) != NULL) {
        if (_lite3_json_dec_obj_switch(buf, out_buflen, ofs, bufsz, depth + 1, doc, key,
                                       yyjson_obj_iter_get_val(key)) < 0)
            return -1;
    }
    return 0;
}

static int _lite3_json_dec_arr(uint8_t *buf, size_t *out_buflen, size_t ofs, size_t bufsz,
                               size_t depth, yyjson_doc *doc, yyjson_val *arr) {
    if (depth + 1 > LITE3_MAX_JSON_NESTING) {
        errno = EINVAL;
        return -1;
    }
    yyjson_arr_iter it;
    yyjson_arr_iter_init(arr, &it);
    yyjson_val *val;
    while ((val = yyjson_arr_iter_next(&it)) != NULL) {
        if (_lite3_json_dec_arr_switch(buf, out_buflen, ofs, bufsz, depth + 1, doc, val) < 0)
            return -1;
    }
    return 0;
}

static int _lite3_json_dec_doc(uint8_t *buf, size_t *out_buflen, size_t bufsz, yyjson_doc *doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_arr(root)) {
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
    if (yyjson_is_arr(root)) {
        yyjson_arr_iter it;
        yyjson_arr_iter_init(root, &it);
        yyjson_val *val;
        while ((val = yyjson_arr_iter_next(&it)) != NULL)
            if (_lite3_json_dec_arr_switch(buf, out_buflen, 0, bufsz, 1, doc, val) < 0) return -1;
    } else {
        yyjson_obj_iter it;
        yyjson_obj_iter_init(root, &it);
        yyjson_val *key;
        while ((key = yyjson_obj_iter_next(&it)) != NULL)
            if (_lite3_json_dec_obj_switch(buf, out_buflen, 0, bufsz, 1, doc, key,
                                           yyjson_obj_iter_get_val(key)) < 0)
                return -1;
    }
    return 0;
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
