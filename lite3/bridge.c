/* The nine functions through which the message layer uses lite3 documents: they hash keys, run
 * the container checks the core routines expect, and reduce results to plain codes. */
#include "lite3/bridge.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "lite3/lite3_internal.h"

/* The message layer converts a text into a buffer of twice its length and doubles the buffer
 * while the conversion runs out of room; a document is about four times its text, so a
 * message is usually converted three times. Each thread therefore keeps its last complete
 * conversion of a small text: a first call builds the whole document in a scratch buffer and
 * copies it out when it fits, and a retry with the same text is one comparison and one copy.
 * Results are those of a direct conversion into a zeroed buffer; anything but success or a
 * lack of room is left to the direct conversion, so every other failure is its own. */
#define MEMO_MAX_TEXT (64u * 1024u)
#define MEMO_MAX_DOC (1u << 20)

typedef struct {
    char *text;
    size_t text_len;
    size_t text_cap;
    uint8_t *doc; /* zero beyond doc_len, as a fresh conversion buffer is */
    size_t doc_len;
    size_t doc_cap;
    int valid;
} dec_memo;

static pthread_key_t memo_key;
static pthread_once_t memo_once = PTHREAD_ONCE_INIT;
static int memo_key_ok;

static void memo_release(void *p) {
    dec_memo *m = (dec_memo *)p;
    free(m->text);
    free(m->doc);
    free(m);
}

static void memo_init(void) { memo_key_ok = pthread_key_create(&memo_key, memo_release) == 0; }

static dec_memo *memo_get(void) {
    pthread_once(&memo_once, memo_init);
    if (!memo_key_ok) return NULL;
    dec_memo *m = (dec_memo *)pthread_getspecific(memo_key);
    if (m) return m;
    m = (dec_memo *)calloc(1, sizeof *m);
    if (m && pthread_setspecific(memo_key, m) != 0) {
        free(m);
        m = NULL;
    }
    return m;
}

/* Builds `json` into the memo's scratch buffer; 0 when the whole document is there. */
static int memo_build(dec_memo *m, const char *json, size_t json_len) {
    m->valid = 0;
    if (m->text_cap < json_len) {
        char *t = (char *)realloc(m->text, json_len ? json_len : 1);
        if (!t) return -1;
        m->text = t;
        m->text_cap = json_len;
    }
    size_t cap = m->doc_cap ? m->doc_cap : 4096;
    for (;;) {
        if (cap > m->doc_cap) {
            uint8_t *d = (uint8_t *)calloc(1, cap);
            if (!d) return -1;
            free(m->doc);
            m->doc = d;
            m->doc_cap = cap;
        } else if (m->doc_len) {
            memset(m->doc, 0, m->doc_len); /* a failed build may have written up to doc_cap */
        }
        size_t used = 0;
        int r = lite3_json_dec(m->doc, &used, m->doc_cap, json, json_len);
        /* After a failure, anything up to the capacity may have been written. */
        m->doc_len = r == 0 && used <= m->doc_cap ? used : m->doc_cap;
        if (r == 0) break;
        if (errno != ENOBUFS || cap >= MEMO_MAX_DOC) return -1;
        cap *= 2;
    }
    if (json_len) memcpy(m->text, json, json_len);
    m->text_len = json_len;
    m->valid = 1;
    return 0;
}

int quorlane_lite3_json_dec(const char *json, size_t json_len, uint8_t *buf, size_t *out_buflen,
                            size_t bufsz) {
    if (json && buf && out_buflen && json_len <= MEMO_MAX_TEXT && bufsz >= LITE3_NODE_SIZE &&
        bufsz <= LITE3_MAX_BUFLEN) {
        dec_memo *m = memo_get();
        int saved = errno;
        if (m && ((m->valid && m->text_len == json_len && memcmp(m->text, json, json_len) == 0) ||
                  memo_build(m, json, json_len) == 0)) {
            if (m->doc_len > bufsz) {
                errno = ENOBUFS;
                return -1;
            }
            memcpy(buf, m->doc, m->doc_len);
            *out_buflen = m->doc_len;
            errno = saved;
            return 0;
        }
        errno = saved;
    }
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
