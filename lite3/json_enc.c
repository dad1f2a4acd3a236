/* A lite3 container to JSON text: walked in slot order into a yyjson mutable document, which
 * yyjson then writes. Strings and member names refer into the lite3 buffer; nothing is copied
 * except the Base64 text of bytes values. */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <yyjson.h>

#include "lite3/lite3_internal.h"

typedef struct enc_ctx {
    const uint8_t *buf;
    size_t buflen;
    yyjson_mut_doc *doc;
    /* Work done so far, in value and text bytes. Distinct values of a well-formed document
     * occupy distinct bytes, so this never exceeds buflen; damaged child offsets that share
     * nodes could otherwise multiply a small buffer into billions of values. */
    uint64_t work;
} enc_ctx;

static int charge(enc_ctx *cx, uint64_t n) {
    cx->work += n;
    if (cx->work > cx->buflen) {
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

char *nibble_base64(const uint8_t *data, size_t len, size_t *out_len) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = 4 * ((len + 2) / 3);
    char *out = malloc(n + 1);
    if (!out) {
        errno = ENOMEM;
        return NULL;
    }
    size_t i = 0, o = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t g = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
        out[o++] = alphabet[g >> 18];
        out[o++] = alphabet[(g >> 12) & 63];
        out[o++] = alphabet[(g >> 6) & 63];
        out[o++] = alphabet[g & 63];
    }
    if (len - i == 1) {
        uint32_t g = (uint32_t)data[i] << 16;
        out[o++] = alphabet[g >> 18];
        out[o++] = alphabet[(g >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (len - i == 2) {
        uint32_t g = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8;
        out[o++] = alphabet[g >> 18];
        out[o++] = alphabet[(g >> 12) & 63];
        out[o++] = alphabet[(g >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = 0;
    if (out_len) *out_len = o;
    return out;
}

static int _lite3_json_enc_obj(enc_ctx *cx, size_t ofs, uint32_t depth, yyjson_mut_val *obj);
static int _lite3_json_enc_arr(enc_ctx *cx, size_t ofs, uint32_t depth, yyjson_mut_val *arr);

/* Makes the JSON value of the stored value at v, whose bounds the walk has checked. A value
 * the document could not hold is left NULL, for the caller's add step to refuse. */
static LITE3_ALWAYS_INLINE int _lite3_json_enc_switch(enc_ctx *cx, size_t v, uint32_t depth,
                                                     yyjson_mut_val **out) {
    const uint8_t *p = cx->buf + v;
    if (p[0] > LITE3_TYPE_ARRAY) {
        errno = EINVAL;
        return -1;
    }
    if (charge(cx, 1) < 0) return -1;
    switch (p[0]) {
    case LITE3_TYPE_NULL:
        *out = yyjson_mut_null(cx->doc);
        return 0;
    case LITE3_TYPE_BOOL:
        *out = yyjson_mut_bool(cx->doc, p[1] != 0);
        return 0;
    case LITE3_TYPE_I64:
        *out = yyjson_mut_sint(cx->doc, (int64_t)lite3_load_u64(p + 1));
        return 0;
    case LITE3_TYPE_F64: {
        uint64_t bits = lite3_load_u64(p + 1);
        double d;
        memcpy(&d, &bits, sizeof d);
        *out = yyjson_mut_real(cx->doc, d);
        return 0;
    }
    case LITE3_TYPE_BYTES: {
        uint32_t len = lite3_load_u32(p + 1);
        if (charge(cx, len) < 0) return -1;
        size_t text_len;
        char *text = nibble_base64(p + 5, len, &text_len);
        if (!text) return -1;
        *out = yyjson_mut_strncpy(cx->doc, text, text_len);
        free(text);
        return 0;
    }
    case LITE3_TYPE_STRING: {
        uint32_t size = lite3_load_u32(p + 1);
        if (size == 0) {
            errno = EINVAL; /* no room for even the terminator: not a string */
            return -1;
        }
        if (charge(cx, size - 1) < 0) return -1;
        *out = yyjson_mut_strn(cx->doc, (const char *)p + 5, size - 1);
        return 0;
    }
    case LITE3_TYPE_OBJECT:
        *out = yyjson_mut_obj(cx->doc);
        return _lite3_json_enc_obj(cx, v, depth, *out);
    default:
        *out = yyjson_mut_arr(cx->doc);
        return _lite3_json_enc_arr(cx, v, depth, *out);
    }
}

static int start_walk(enc_ctx *cx, size_t ofs, uint32_t depth, lite3_iter_state *it) {
    if (depth + 1 > LITE3_MAX_JSON_NESTING || cx->buflen > LITE3_MAX_BUFLEN ||
        cx->buflen < LITE3_NODE_SIZE || ofs > cx->buflen - LITE3_NODE_SIZE) {
        errno = EINVAL;
        return -1;
    }
    return lite3_iter_create_impl(cx->buf, cx->buflen, ofs, it);
}

static inline int has_zero_byte(uint64_t w) {
    return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
}

/* Length of a key's name: up to its first zero byte, which a well-formed key has only at the
 * end. Short keys are tested a word at a time (overlapping words, all inside the key's
 * length) rather than through a library call; a word with a zero byte falls back to bytes. */
static inline size_t name_length(const char *chars, size_t length) {
    if (length >= 8 && length <= 32) {
        uint64_t w, any = 0;
        size_t i = 0;
        for (; i + 8 <= length; i += 8) {
            memcpy(&w, chars + i, 8);
            any |= (uint64_t)has_zero_byte(w);
        }
        memcpy(&w, chars + length - 8, 8);
        if (!(any | (uint64_t)has_zero_byte(w))) return length;
    } else if (length >= 4 && length < 8) {
        uint32_t a, b;
        memcpy(&a, chars, 4);
        memcpy(&b, chars + length - 4, 4);
        if (!has_zero_byte(0x8080808000000000ull | a) && !has_zero_byte(0x8080808000000000ull | b))
            return length;
    }
    if (length <= 32) {
        size_t i = 0;
        while (i < length && chars[i] != 0) i++;
        return i;
    }
    const char *nul = memchr(chars, 0, length);
    return nul ? (size_t)(nul - chars) : length;
}

static int _lite3_json_enc_obj(enc_ctx *cx, size_t ofs, uint32_t depth, yyjson_mut_val *obj) {
    lite3_iter_state it;
    if (start_walk(cx, ofs, depth, &it) < 0) return -1;
    const uint8_t *buf = cx->buf;
    for (;;) {
        /* A damaged tree may mix array nodes into an object, whose steps then bring no key. */
        lite3_key_view key = {0, 0, NULL};
        size_t v;
        int r = _lite3_iter_next(buf, cx->buflen, &it, &key, &v);
        if (r <= 0) return r;
        yyjson_mut_val *val = NULL;
        if (_lite3_json_enc_switch(cx, v, depth + 1, &val) < 0) return -1;
        yyjson_mut_val *name = NULL;
        if (key.chars && key.generation == lite3_load_u32(buf)) {
            size_t len = name_length(key.chars, key.length);
            if (charge(cx, len) < 0) return -1;
            name = yyjson_mut_strn(cx->doc, key.chars, len);
        }
        if (!yyjson_mut_obj_add(obj, name, val)) {
            errno = EINVAL;
            return -1;
        }
    }
}

static int _lite3_json_enc_arr(enc_ctx *cx, size_t ofs, uint32_t depth, yyjson_mut_val *arr) {
    lite3_iter_state it;
    if (start_walk(cx, ofs, depth, &it) < 0) return -1;
    for (;;) {
        size_t v;
        int r = _lite3_iter_next(cx->buf, cx->buflen, &it, NULL, &v);
        if (r <= 0) return r;
        yyjson_mut_val *val = NULL;
        if (_lite3_json_enc_switch(cx, v, depth + 1, &val) < 0) return -1;
        if (!yyjson_mut_arr_append(arr, val)) {
            errno = EINVAL;
            return -1;
        }
    }
}

/* The mutable document of one call lives in a per-thread arena kept between calls: carving
 * its few blocks from there is cheaper than asking malloc for each and handing them back at
 * the end. A document that outgrows the arena takes its remaining blocks from malloc; the
 * arena then grows for the next call, up to a bound, so a thread keeps at most 64 KiB. */
#define ENC_ARENA_MIN ((size_t)4 << 10)
#define ENC_ARENA_MAX ((size_t)64 << 10)
#define ENC_ALIGN ((size_t)16)

typedef struct enc_arena {
    uint8_t *mem;
    size_t cap;
    size_t used;
    size_t last;     /* offset of the most recent block, which may grow in place */
    size_t wanted;   /* bytes this call asked for, arena and heap alike */
    size_t heap;     /* blocks of this call that came from malloc and are not yet freed */
    int busy;
} enc_arena;

static pthread_key_t arena_key;
static pthread_once_t arena_once = PTHREAD_ONCE_INIT;
static int arena_key_ok;

static void arena_release(void *p) {
    enc_arena *a = (enc_arena *)p;
    free(a->mem);
    free(a);
}

static void arena_init(void) { arena_key_ok = pthread_key_create(&arena_key, arena_release) == 0; }

/* The calling thread's arena, reserved for this call; NULL when there is none to be had. */
static enc_arena *arena_take(void) {
    pthread_once(&arena_once, arena_init);
    if (!arena_key_ok) return NULL;
    enc_arena *a = (enc_arena *)pthread_getspecific(arena_key);
    if (!a) {
        a = (enc_arena *)calloc(1, sizeof *a);
        if (!a) return NULL;
        if (pthread_setspecific(arena_key, a) != 0) {
            free(a);
            return NULL;
        }
    }
    if (a->busy) return NULL;
    if (!a->mem) {
        a->mem = (uint8_t *)malloc(ENC_ARENA_MIN);
        if (!a->mem) return NULL;
        a->cap = ENC_ARENA_MIN;
    }
    a->busy = 1;
    a->used = 0;
    a->last = 0;
    a->wanted = 0;
    a->heap = 0;
    return a;
}

/* Ends the call's use of the arena; a call that wanted more than it held grows it. */
static void arena_give_back(enc_arena *a) {
    a->busy = 0;
    if (a->wanted > a->cap && a->cap < ENC_ARENA_MAX) {
        size_t cap = a->cap;
        while (cap < a->wanted && cap < ENC_ARENA_MAX) cap *= 2;
        uint8_t *mem = (uint8_t *)malloc(cap);
        if (mem) {
            free(a->mem);
            a->mem = mem;
            a->cap = cap;
        }
    }
}

static int arena_owns(const enc_arena *a, const void *p) {
    uintptr_t u = (uintptr_t)p, lo = (uintptr_t)a->mem;
    return u >= lo && u < lo + a->cap;
}

static void *arena_malloc(void *ctx, size_t size) {
    enc_arena *a = (enc_arena *)ctx;
    size_t room = a->cap - a->used;
    a->wanted += size;
    if (size && size <= room) { /* an empty block must still be a pointer free accepts */
        void *p = a->mem + a->used;
        a->last = a->used;
        a->used += (size + ENC_ALIGN - 1) & ~(ENC_ALIGN - 1);
        if (a->used > a->cap) a->used = a->cap;
        return p;
    }
    void *p = malloc(size);
    if (p) a->heap++;
    return p;
}

static void arena_free(void *ctx, void *ptr) {
    enc_arena *a = (enc_arena *)ctx;
    if (!ptr || arena_owns(a, ptr)) return;
    free(ptr);
    a->heap--;
}

static void *arena_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    enc_arena *a = (enc_arena *)ctx;
    if (!ptr) return arena_malloc(ctx, size);
    if (!arena_owns(a, ptr)) return realloc(ptr, size);
    size_t at = (size_t)((uint8_t *)ptr - a->mem);
    if (at == a->last && size <= a->cap - at) {
        a->wanted += size > old_size ? size - old_size : 0;
        a->used = at + ((size + ENC_ALIGN - 1) & ~(ENC_ALIGN - 1));
        if (a->used > a->cap) a->used = a->cap;
        return ptr;
    }
    void *p = arena_malloc(ctx, size);
    if (p) memcpy(p, ptr, old_size < size ? old_size : size);
    return p;
}

/* A document wholly inside the arena needs no freeing: the next call starts it afresh. */
static void enc_doc_release(yyjson_mut_doc *doc, enc_arena *arena) {
    if (!arena) {
        yyjson_mut_doc_free(doc);
        return;
    }
    if (arena->heap) yyjson_mut_doc_free(doc);
    arena_give_back(arena);
}

static char *_lite3_json_enc_doc(const uint8_t *buf, size_t buflen, size_t ofs,
                                 yyjson_write_flag flags, size_t *out_len) {
    if (buflen > LITE3_MAX_BUFLEN || buflen < LITE3_NODE_SIZE || ofs > buflen - LITE3_NODE_SIZE) {
        errno = EINVAL;
        return NULL;
    }
    enc_arena *arena = arena_take();
    yyjson_alc alc = {arena_malloc, arena_realloc, arena_free, arena};
    yyjson_mut_doc *doc = yyjson_mut_doc_new(arena ? &alc : NULL);
    if (!doc) {
        if (arena) arena_give_back(arena);
        errno = ENOMEM;
        return NULL;
    }
    /* One value pool chunk sized from the document, rather than a chain of growing ones: a
     * well-formed document spends at least about 8 bytes per rendered value (names count as
     * values), and a single block is what the allocator keeps for the next call instead of
     * mapping fresh pages every time. Too small an estimate only costs another chunk, so the
     * first one is capped (at 24 MiB) to keep huge documents from asking for gigabytes. */
    size_t pool = buflen / 8 + 16;
    yyjson_mut_doc_set_val_pool_size(doc, pool < ((size_t)1 << 20) ? pool : (size_t)1 << 20);
    enc_ctx cx = {buf, buflen, doc, 1};
    yyjson_mut_val *root = NULL;
    int r = -1;
    if (buf[ofs] == LITE3_TYPE_ARRAY) {
        root = yyjson_mut_arr(doc);
        if (root) r = _lite3_json_enc_arr(&cx, ofs, 0, root);
    } else if (buf[ofs] == LITE3_TYPE_OBJECT) {
        root = yyjson_mut_obj(doc);
        if (root) r = _lite3_json_enc_obj(&cx, ofs, 0, root);
    }
    if (r < 0) {
        if (!root) errno = EINVAL; /* not a container, or the document could not hold it */
        int saved = errno;
        enc_doc_release(doc, arena);
        errno = saved;
        return NULL;
    }
    yyjson_mut_doc_set_root(doc, root);
    yyjson_write_err err;
    char *text = yyjson_mut_write_opts(doc, flags, NULL, out_len, &err);
    enc_doc_release(doc, arena);
    if (!text) {
        errno = EIO;
        return NULL;
    }
    return text;
}

char *lite3_json_enc(const uint8_t *buf, size_t buflen, size_t ofs, size_t *out_len) {
    return _lite3_json_enc_doc(buf, buflen, ofs, 0, out_len);
}

char *lite3_json_enc_pretty(const uint8_t *buf, size_t buflen, size_t ofs, size_t *out_len) {
    return _lite3_json_enc_doc(buf, buflen, ofs, YYJSON_WRITE_PRETTY, out_len);
}
