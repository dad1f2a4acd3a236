/* Feeds the input as document bytes to every read bridge, and as JSON text to the conversion,
 * whose result must render, convert and render again to the same text. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lite3/bridge.h"
#include "lite3/lite3.h"

static const char *const keys[] = {"a", "b", "data", "meta", "tags", "", "k"};

static void check_errno(int allowed_io) {
    int e = errno;
    if (e == EINVAL || e == EFAULT || e == ENOENT || e == EBADMSG) return;
    if (allowed_io && (e == EIO || e == ENOMEM)) return;
    abort(); /* a failure reported with an errno the readers never give */
}

static void render(const uint8_t *buf, size_t len, size_t ofs) {
    size_t n;
    char *text = quorlane_lite3_json_enc(buf, len, ofs, &n);
    if (text) {
        if (strlen(text) > n) abort();
        quorlane_lite3_free(text);
    } else {
        check_errno(1);
    }
    text = quorlane_lite3_json_enc_pretty(buf, len, ofs, &n);
    if (text) quorlane_lite3_free(text);
    else check_errno(1);
}

static void read_container(const uint8_t *buf, size_t len, size_t ofs, int depth) {
    render(buf, len, ofs);
    uint32_t count;
    if (quorlane_lite3_count(buf, len, ofs, &count) < 0) {
        check_errno(0);
        return;
    }
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) {
        if (quorlane_lite3_get_type(buf, len, ofs, keys[i]) == 8) check_errno(0);
        size_t v;
        if (quorlane_lite3_get_val_ofs(buf, len, ofs, keys[i], &v) < 0) {
            check_errno(0);
        } else {
            if (v >= len) abort();
            if (depth < 2 && (buf[v] == 6 || buf[v] == 7)) read_container(buf, len, v, depth + 1);
        }
    }
    for (uint32_t i = 0; i < count && i < 16; i++) {
        uint8_t t;
        if (quorlane_lite3_arr_get_type(buf, len, ofs, i, &t) < 0) check_errno(0);
        else if (t > 7) abort();
    }
}

static void read_document(const uint8_t *data, size_t size) {
    /* An exact-size copy, so that any read past the end is caught. */
    uint8_t *buf = malloc(size ? size : 1);
    if (!buf) return;
    memcpy(buf, data, size);
    /* The root byte comes back unchecked, so only a refused length means failure. */
    uint8_t root = quorlane_lite3_get_root_type(buf, size);
    if (size < 96 ? (root != 8 || errno != EINVAL) : root != buf[0]) abort();
    if (size >= 96) {
        read_container(buf, size, 0, 0);
        /* Also a container at an offset the input chooses. */
        size_t ofs = ((size_t)buf[size - 1] << 8 | buf[size - 2]) % (size - 95);
        read_container(buf, size, ofs, 1);
    }
    free(buf);
}

static char *to_json(const uint8_t *buf, size_t len, size_t *n) {
    char *text = quorlane_lite3_json_enc(buf, len, 0, n);
    /* Texts the reader accepts are valid UTF-8 and hold no NaN, so rendering fails only where
     * the format says: an entry in the last 3 bytes (member "" with null) is unreadable. */
    if (!text && errno != EFAULT) abort();
    return text;
}

/* A member stored in the last 3 bytes (member "" with null) cannot be read back, so a text
 * that sets it again, or sets a key whose slot key collides with it, fails with EFAULT:
 * {"":null,"":1} does. Besides that, only text the reader refuses fails (EINVAL). */
static uint8_t *from_json(const char *json, size_t json_len, size_t *len, int *out_err) {
    for (size_t cap = 256; cap <= ((size_t)64 << 20); cap *= 2) {
        uint8_t *buf = calloc(1, cap);
        if (!buf) break;
        if (quorlane_lite3_json_dec(json, json_len, buf, len, cap) == 0) return buf;
        int e = errno;
        free(buf);
        if (e != ENOBUFS) {
            if (e != EINVAL && e != EFAULT) abort();
            *out_err = e;
            return NULL;
        }
    }
    *out_err = ENOMEM;
    return NULL;
}

static void convert_text(const uint8_t *data, size_t size) {
    size_t len;
    int err;
    uint8_t *doc = from_json((const char *)data, size, &len, &err);
    if (!doc) return;
    read_document(doc, len);
    size_t n1, n2, len2;
    char *once = to_json(doc, len, &n1);
    if (!once) {
        free(doc);
        return;
    }
    /* A rendered text is always accepted by the reader. */
    uint8_t *doc2 = from_json(once, n1, &len2, &err);
    if (!doc2) {
        if (err == EINVAL) abort();
        quorlane_lite3_free(once);
        free(doc);
        return;
    }
    /* The text may come back as a document that ends with the entry of member "" with null,
     * which is unreadable (to_json allows only that failure): {"":1,"":null} renders as
     * {"":null}, whose document is 99 bytes. */
    char *twice = to_json(doc2, len2, &n2);
    if (twice && (n1 != n2 || memcmp(once, twice, n1) != 0)) abort();
    quorlane_lite3_free(twice);
    quorlane_lite3_free(once);
    free(doc2);
    free(doc);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    read_document(data, size);
    convert_text(data, size);
    return 0;
}
