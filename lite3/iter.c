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
    return _lite3_iter_next(buf, buflen, iter, out_key, out_val_ofs);
}
