/* In-order walk of one container's B-tree, with the path kept in a fixed-size record. */
#include <errno.h>

#include "lite3/lite3_internal.h"

static int is_container_byte(uint8_t b) { return (b & ~1u) == LITE3_TYPE_OBJECT; }

int lite3_iter_create_impl(const uint8_t *buf, size_t buflen, size_t ofs,
                           lite3_iter_state *out_iter) {
    if (!is_container_byte(buf[ofs])) {
        errno = EINVAL;
        return -1;
    }
    out_iter->generation = lite3_load_u32(buf);
    out_iter->depth = 0;
    out_iter->slot_path[0] = 0;
    out_iter->node_path[0] = (uint32_t)ofs;
    uint32_t d = 1;
    for (; d <= LITE3_MAX_DEPTH; d++) {
        uint32_t c = lite3_node_field(buf + out_iter->node_path[d - 1], LITE3_NODE_CHILDREN, 0);
        if (c == 0) break;
        if (c > buflen - LITE3_NODE_SIZE) {
            out_iter->depth = (uint8_t)d;
            errno = EFAULT;
            return -1;
        }
        out_iter->node_path[d] = c;
        out_iter->slot_path[d] = 0;
    }
    if (d > LITE3_MAX_DEPTH &&
        lite3_node_field(buf + out_iter->node_path[LITE3_MAX_DEPTH], LITE3_NODE_CHILDREN, 0) != 0) {
        out_iter->depth = LITE3_MAX_DEPTH + 1;
        errno = EBADMSG;
        return -1;
    }
    out_iter->depth = (uint8_t)(d - 1);
    return 0;
}

int lite3_iter_next(const uint8_t *buf, size_t buflen, lite3_iter_state *iter,
                    lite3_key_view *out_key, size_t *out_val_ofs) {
    /* A record left by a failed step is never stepped again; refuse rather than index past it. */
    if (iter->depth > LITE3_MAX_DEPTH || lite3_load_u32(buf) != iter->generation) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t *node = buf + iter->node_path[iter->depth];
    if (!is_container_byte(node[0])) {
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
        if (buflen < 4 || e > buflen - 4) {
            errno = EFAULT;
            return -1;
        }
        uint32_t p = (buf[e] & 3u) + 1;
        uint32_t prefix = 0;
        for (uint32_t i = 0; i < p; i++) prefix |= (uint32_t)buf[e + i] << (8 * i);
        uint64_t k = prefix >> 2;
        if (k > buflen || e + p > buflen - k) {
            errno = EFAULT;
            return -1;
        }
        if (out_key) {
            out_key->generation = iter->generation;
            /* A size of 0 is outside the format; never hand out a length past the key. */
            out_key->length = k ? (uint32_t)(k - 1) : 0;
            out_key->chars = (const char *)buf + e + p;
        }
        v = e + p + (size_t)k;
    }
    if (out_val_ofs) {
        if (_lite3_check_value(buf, buflen, v, NULL) < 0) return -1;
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
