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

/* The walk of lite3_iter_next as a recursion. The iterator descends along first children when
 * it is created and after each item, and drops every node it has finished after each item
 * (never the top node): a node without slots below the top gives no item, except the first
 * leaf, reached before any item, which gives its slot 0. */
typedef struct walk_ctx {
    const uint8_t *buf;
    size_t buflen;
    lite3_item_fn fn; /* NULL: items are stored into items[0, cap) */
    void *ctx;
    lite3_item *items;
    size_t cap;
    size_t count;
} walk_ctx;

/* Hands one item to the function, or stores it; a nonzero result stops the walk. */
static LITE3_ALWAYS_INLINE int deliver(walk_ctx *w, const char *key, uint32_t key_len, size_t v) {
    if (w->fn != NULL) return w->fn(w->ctx, key, key_len, v);
    if (w->count == w->cap) return 1;
    lite3_item *item = &w->items[w->count++];
    item->key = key;
    item->key_len = key_len;
    item->val_ofs = v;
    return 0;
}

static int walk_child(walk_ctx *w, uint32_t c, uint32_t level, int later);

/* The checks of a descent along first children from child c of a node at level. */
static int check_descent(const walk_ctx *w, uint32_t c, uint32_t level) {
    for (; c != 0; level++) {
        if (level + 1 > LITE3_MAX_DEPTH) {
            errno = EBADMSG;
            return -1;
        }
        if (c > w->buflen - LITE3_NODE_SIZE) {
            errno = EFAULT;
            return -1;
        }
        c = lite3_node_field(w->buf + c, LITE3_NODE_CHILDREN, 0);
    }
    return 0;
}

static int walk_node(walk_ctx *w, size_t node_ofs, uint32_t level, int later) {
    const uint8_t *buf = w->buf;
    const size_t buflen = w->buflen;
    const uint8_t *node = buf + node_ofs;
    uint32_t c = lite3_node_field(node, LITE3_NODE_CHILDREN, 0);
    if (c != 0) {
        int r = walk_child(w, c, level, later);
        if (r != 0) return r;
    }
    uint32_t n = lite3_node_slots(node);
    if (level > 0 && n == 0 && (later || c != 0)) return 0;
    if (level == 0 && n == 0) return 0;
    /* Checked once, where the first slot would check it: the node does not change. */
    if ((node[0] & ~1u) != LITE3_TYPE_OBJECT) {
        errno = EINVAL;
        return -1;
    }
    const int object = node[0] == LITE3_TYPE_OBJECT;
    for (uint32_t j = 0;; j++) {
        if (level == 0 && j >= n) return 0;
        size_t e = lite3_node_field(node, LITE3_NODE_SLOT_ENTRIES, j);
        size_t v = e;
        const char *key = NULL;
        uint32_t key_len = 0;
        if (object && _lite3_read_key_entry(buf, buflen, e, &key, &key_len, &v) < 0) {
            return -1;
        }
        if (_lite3_check_value_inline(buf, buflen, v, NULL) < 0) return -1;
        /* The iterator descends to the next leaf before it hands out the item. */
        c = lite3_node_field(node, LITE3_NODE_CHILDREN, j + 1);
        if (c != 0 && check_descent(w, c, level) < 0) return -1;
        int r = deliver(w, key, key_len, v);
        if (r != 0) return r;
        if (c != 0) {
            r = walk_child(w, c, level, 1);
            if (r != 0) return r;
        }
        if (level > 0 && j + 1 >= n) return 0;
    }
}

static int walk_child(walk_ctx *w, uint32_t c, uint32_t level, int later) {
    if (level + 1 > LITE3_MAX_DEPTH) {
        errno = EBADMSG;
        return -1;
    }
    if (c > w->buflen - LITE3_NODE_SIZE) {
        errno = EFAULT;
        return -1;
    }
    return walk_node(w, c, level + 1, later);
}

int lite3_walk(const uint8_t *buf, size_t buflen, size_t ofs, lite3_item_fn fn, void *ctx) {
    if (!is_container_byte(buf[ofs])) {
        errno = EINVAL;
        return -1;
    }
    walk_ctx w = {buf, buflen, fn, ctx, NULL, 0, 0};
    /* The iterator's creation descends to the first leaf before any item. */
    if (check_descent(&w, lite3_node_field(buf + ofs, LITE3_NODE_CHILDREN, 0), 0) < 0) return -1;
    return walk_node(&w, ofs, 0, 0);
}

int lite3_walk_items(const uint8_t *buf, size_t buflen, size_t ofs, lite3_item *items, size_t cap,
                     size_t *out_count) {
    *out_count = 0;
    if (!is_container_byte(buf[ofs])) {
        errno = EINVAL;
        return -1;
    }
    walk_ctx w = {buf, buflen, NULL, NULL, items, cap, 0};
    int r = check_descent(&w, lite3_node_field(buf + ofs, LITE3_NODE_CHILDREN, 0), 0);
    if (r == 0) r = walk_node(&w, ofs, 0, 0);
    *out_count = w.count;
    return r;
}
