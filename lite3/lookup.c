/* Lookup of members and elements, and the bound checks every read shares. */
#include <errno.h>

#include "lite3/lite3_internal.h"

/* Finds a member or element by descending the container's B-tree once per probe, starting from the
   hash or index packed by lite3_hashed_key or the caller. A slot hit yields an entry offset; for
   objects the stored key must then match before the value behind it is bounds-checked and returned
   as a pointer into buf. The container check has to come first, since the descent reads the top
   node and subtracts the node size from buflen unchecked. */
const uint64_t lite3_type_sizes[8] = {0, 1, 8, 8, 4, 4, 95, 95};

uint32_t lite3_djb2(const char *key, size_t len) {
    uint32_t h = 5381;
    for (size_t i = 0; i < len; i++) h = h * 33u + (uint8_t)key[i];
    return h;
}

uint64_t lite3_hashed_key(const char *key, size_t len) {
    /* The size half is at least 1 even for an empty key, so a size of 0 is free to mean "no key". */
    return (uint64_t)(len + 1) << 32 | lite3_djb2(key, len);
}

int lite3_check_read(size_t buflen, size_t ofs, const uint8_t *buf, int expected_type) {
    return _lite3_check_read(buflen, ofs, buf, expected_type);
}

int lite3_check_build(size_t buflen, size_t bufsz, size_t ofs, const uint8_t *buf,
                      int expected_type) {
    return _lite3_check_build(buflen, bufsz, ofs, buf, expected_type);
}

int _lite3_check_value(const uint8_t *buf, size_t buflen, size_t v, size_t *out_size) {
    return _lite3_check_value_inline(buf, buflen, v, out_size);
}

int _lite3_read_entry(const uint8_t *buf, size_t buflen, size_t e, const char *key, uint64_t k,
                      uint32_t w, size_t *out_val) {
    /* Four bytes must remain even for a shorter prefix. */
    if (buflen < 4 || e > buflen - 4) {
        errno = EFAULT;
        return -1;
    }
    uint32_t p = (buf[e] & 3u) + 1;
    uint32_t prefix = 0;
    /* For the key "name", K is 5 and the prefix is the single byte 20: its low bits 0 give P = 1,
       and 20 >> 2 gives back 5. */
    for (uint32_t i = 0; i < p; i++) prefix |= (uint32_t)buf[e + i] << (8 * i);
    uint64_t stored_k = prefix >> 2;
    /* Testing stored_k against buflen first keeps the subtraction from wrapping. */
    int inside = stored_k <= buflen && e + p <= buflen - stored_k;
    if (w != 0 && p != w) {
        /* A well-formed key of another width is simply a different key whose probe collided. */
        if (p == lite3_prefix_width(stored_k) && inside) return LITE3_ENTRY_OTHER_KEY;
        errno = EINVAL;
        return -1;
    }
    if (!inside) {
        errno = EFAULT;
        return -1;
    }
    if (k != 0) {
        /* Both sizes count the zero byte, so comparing the shorter one is exact equality. */
        size_t m = (size_t)(stored_k < k ? stored_k : k);
        if (memcmp(buf + e + p, key, m) != 0) return LITE3_ENTRY_OTHER_KEY;
    }
    *out_val = e + p + (size_t)stored_k;
    return LITE3_ENTRY_MATCH;
}

int lite3_get_impl(const uint8_t *buf, size_t buflen, size_t ofs, const char *key,
                   uint64_t hashed_key, const uint8_t **out_value) {
    uint32_t t0 = (uint32_t)hashed_key;
    uint64_t k = hashed_key >> 32;
    uint32_t w = lite3_prefix_width(k);
    uint32_t probes = key ? LITE3_MAX_PROBES : 1;
    for (uint32_t i = 0; i < probes; i++) {
        /* Probes 0, 1, 2, 3 look for t0, t0 + 1, t0 + 4, t0 + 9, wrapping modulo 2^32. */
        uint32_t t = t0 + i * i;
        size_t node_ofs = ofs;
        uint32_t depth = 0;
        const uint8_t *node;
        uint32_t j;
        for (;;) {
            node = buf + node_ofs;
            uint32_t n = lite3_node_slots(node);
            j = lite3_node_find(node, n, t);
            /* Inner nodes hold entries too, so a hit can end the descent above the leaves. */
            if (j < n && lite3_node_field(node, LITE3_NODE_SLOT_KEYS, j) == t) break;
            if (lite3_node_field(node, LITE3_NODE_CHILDREN, 0) == 0) {
                /* A missing slot key ends the whole search, not just this probe: a member takes
                   the first free one, so later probes cannot hold it. */
                errno = ENOENT;
                return -1;
            }
            uint32_t c = lite3_node_field(node, LITE3_NODE_CHILDREN, j);
            if (c > buflen - LITE3_NODE_SIZE) {
                errno = EFAULT;
                return -1;
            }
            /* Bounds the descent, so child offsets that form a loop in a damaged buffer still end
               in an error. */
            if (depth == LITE3_MAX_DEPTH) {
                errno = EBADMSG;
                return -1;
            }
            depth++;
            node_ofs = c;
        }
        size_t e = lite3_node_field(node, LITE3_NODE_SLOT_ENTRIES, j);
        size_t v = e;
        if (key) {
            int r = _lite3_read_entry(buf, buflen, e, key, k, w, &v);
            if (r < 0) return -1;
            /* Same slot key, different member: the next probe starts again from the top node. */
            if (r == LITE3_ENTRY_OTHER_KEY) continue;
        }
        if (_lite3_check_value(buf, buflen, v, NULL) < 0) return -1;
        *out_value = buf + v;
        return 0;
    }
    /* Every probe was held by another key. */
    errno = EINVAL;
    return -1;
}
