/* Building documents in place: empty containers, inserting or replacing one value, node splits. */
#include <errno.h>

#include "lite3/lite3_internal.h"

/* Keeps each container as a B-tree of fixed-size nodes inside one byte buffer, linked by offsets
   from the buffer's start. Sets and appends go through lite3_set_impl, which descends from the
   container's top node, splits full nodes on the way, reserves the value and hands back a pointer
   to its type byte; its callers then write type and content there. New nodes and entries go at the
   end of the document, so callers carry *inout_buflen from one call to the next. A container has
   to be initialised before anything is set in it. */
#define NO_PARENT SIZE_MAX

/* Only the first node is cleared; bytes beyond it keep what they held. A buffer smaller than one
   node fails before anything is written, *out_buflen included. */
static int init_container(uint8_t *buf, size_t *out_buflen, size_t bufsz, uint8_t type) {
    if (bufsz < LITE3_NODE_SIZE) {
        errno = EINVAL;
        return -1;
    }
    memset(buf, 0, LITE3_NODE_SIZE);
    buf[0] = type;
    *out_buflen = LITE3_NODE_SIZE;
    return 0;
}

int lite3_init_obj(uint8_t *buf, size_t *out_buflen, size_t bufsz) {
    return init_container(buf, out_buflen, bufsz, LITE3_TYPE_OBJECT);
}

int lite3_init_arr(uint8_t *buf, size_t *out_buflen, size_t bufsz) {
    return init_container(buf, out_buflen, bufsz, LITE3_TYPE_ARRAY);
}

/* Splits the full node at *io_node (child l of parent, or the top node when parent is
 * NO_PARENT). Afterwards *io_parent and *io_l name the node that received the middle slot,
 * *out_c and *out_r the two halves, *out_mid the slot key that moved up. */
static int split_node(uint8_t *buf, size_t *inout_buflen, size_t bufsz, size_t top_ofs,
                      size_t node_ofs, size_t *io_parent, uint32_t *io_l, size_t *out_c,
                      size_t *out_r, uint32_t *out_mid) {
    /* Offset 0 is a real node, the root, so the marker for "no parent" has to be SIZE_MAX. */
    int top = *io_parent == NO_PARENT;
    /* Splitting the top node adds two nodes, the copy of its contents and the right half; other
       splits add only the right half. */
    size_t need = top ? 2 * LITE3_NODE_SIZE : LITE3_NODE_SIZE;
    /* Rounds up to a multiple of four: a length of 97 gives 100. */
    size_t start = (*inout_buflen + 3) & ~(size_t)3;
    /* The first test keeps bufsz - need from wrapping below zero. */
    if (bufsz < need || start > bufsz - need) {
        errno = ENOBUFS;
        return -1;
    }
    size_t c_ofs = node_ofs, q_ofs = *io_parent, r_ofs = start;
    uint32_t l = *io_l;
    if (top) {
        /* The top node never moves: its contents go to a copy that becomes its only child. */
        uint8_t *t = buf + top_ofs;
        memcpy(buf + start, t, LITE3_NODE_SIZE);
        memset(t + LITE3_NODE_SLOT_KEYS, 0, LITE3_NODE_COUNTS - LITE3_NODE_SLOT_KEYS);
        memset(t + LITE3_NODE_SLOT_ENTRIES, 0, LITE3_NODE_SIZE - LITE3_NODE_SLOT_ENTRIES);
        /* Only the low three bits, the slot count, are cleared; the element total above them must
           stay in the top node. */
        lite3_store_u32(t + LITE3_NODE_COUNTS, lite3_load_u32(t + LITE3_NODE_COUNTS) & ~7u);
        lite3_node_set(t, LITE3_NODE_CHILDREN, 0, (uint32_t)start);
        c_ofs = start;
        q_ofs = top_ofs;
        l = 0;
        r_ofs = start + LITE3_NODE_SIZE;
    }
    uint8_t *q = buf + q_ofs;
    uint32_t m = lite3_node_slots(q);
    if (m >= LITE3_NODE_SLOTS || l > m) {
        /* Only reachable when damaged nodes overlap: the parent was not full when entered. */
        errno = EBADMSG;
        return -1;
    }
    /* Work from a snapshot: in a damaged document the nodes written below may overlap C. */
    uint8_t c[LITE3_NODE_SIZE];
    memcpy(c, buf + c_ofs, LITE3_NODE_SIZE);

    /* Works from the high end so that nothing is overwritten before it is copied. With m = 4 and l
       = 1, slots 1 to 3 move to 2 to 4, while children 2 to 4 move to 3 to 5, because child 1
       stays as the left half. */
    for (uint32_t s = m; s > l; s--) {
        lite3_node_set(q, LITE3_NODE_SLOT_KEYS, s, lite3_node_field(q, LITE3_NODE_SLOT_KEYS, s - 1));
        lite3_node_set(q, LITE3_NODE_SLOT_ENTRIES, s,
                       lite3_node_field(q, LITE3_NODE_SLOT_ENTRIES, s - 1));
    }
    for (uint32_t s = m + 1; s > l + 1; s--)
        lite3_node_set(q, LITE3_NODE_CHILDREN, s, lite3_node_field(q, LITE3_NODE_CHILDREN, s - 1));
    /* Slot 3 is the middle of seven. Slots 0 to 2 and children 0 to 3 stay in the left half, slots
       4 to 6 and children 4 to 7 go to the right one. */
    uint32_t mid = lite3_node_field(c, LITE3_NODE_SLOT_KEYS, 3);
    lite3_node_set(q, LITE3_NODE_SLOT_KEYS, l, mid);
    lite3_node_set(q, LITE3_NODE_SLOT_ENTRIES, l, lite3_node_field(c, LITE3_NODE_SLOT_ENTRIES, 3));
    lite3_node_set(q, LITE3_NODE_CHILDREN, l + 1, (uint32_t)r_ofs);
    /* This raises the slot count alone; m is below seven here, so the three bits cannot overflow
       into the total. */
    lite3_store_u32(q + LITE3_NODE_COUNTS, lite3_load_u32(q + LITE3_NODE_COUNTS) + 1);

    uint8_t *r = buf + r_ofs;
    memset(r, 0, LITE3_NODE_SIZE);
    r[0] = buf[top_ofs];
    lite3_store_u32(r + LITE3_NODE_COUNTS, 3);
    for (uint32_t s = 0; s < 3; s++) {
        lite3_node_set(r, LITE3_NODE_SLOT_KEYS, s, lite3_node_field(c, LITE3_NODE_SLOT_KEYS, s + 4));
        lite3_node_set(r, LITE3_NODE_SLOT_ENTRIES, s,
                       lite3_node_field(c, LITE3_NODE_SLOT_ENTRIES, s + 4));
    }
    /* In a leaf these links are all 0, which makes the right half a leaf too. */
    for (uint32_t s = 0; s < 4; s++)
        lite3_node_set(r, LITE3_NODE_CHILDREN, s, lite3_node_field(c, LITE3_NODE_CHILDREN, s + 4));

    uint8_t *cn = buf + c_ofs;
    for (uint32_t s = 3; s < LITE3_NODE_SLOTS; s++) {
        lite3_node_set(cn, LITE3_NODE_SLOT_KEYS, s, 0);
        lite3_node_set(cn, LITE3_NODE_SLOT_ENTRIES, s, 0);
    }
    for (uint32_t s = 4; s < 8; s++) lite3_node_set(cn, LITE3_NODE_CHILDREN, s, 0);
    /* Storing 3 outright also drops the element total that a copied top node brought along. */
    lite3_store_u32(cn + LITE3_NODE_COUNTS, 3);

    *inout_buflen = r_ofs + LITE3_NODE_SIZE;
    *io_parent = q_ofs;
    *io_l = l;
    *out_c = c_ofs;
    *out_r = r_ofs;
    *out_mid = mid;
    return 0;
}

/* Whether the tree under the top node at ofs already reaches the deepest level lookups read,
 * so that splitting the top node would push its leaves out of reach. Checked before the split,
 * so that the failing insert leaves the document as readable as it was. */
static int tree_is_full_height(const uint8_t *buf, size_t buflen, size_t ofs) {
    /* Splits keep the leaves on one level, so following child 0 is enough to measure the height.
       buflen must be at least one node, or the bound below would wrap. */
    size_t node = ofs;
    for (uint32_t d = 0; d < LITE3_MAX_DEPTH; d++) {
        uint32_t c = lite3_node_field(buf + node, LITE3_NODE_CHILDREN, 0);
        if (c == 0 || c > buflen - LITE3_NODE_SIZE) return 0; /* bad offsets: the descent says */
        node = c;
    }
    return 1;
}

/* The caller must already have checked that ofs holds a suitable container. hashed_key carries the
   key size in its upper 32 bits and the hash in its lower 32; with a null key the lower half is
   the array index. A failing call may already have split nodes, and *inout_buflen then includes
   them, so the caller must go on with the updated length. */
int lite3_set_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz, const char *key,
                   uint64_t hashed_key, size_t val_len, uint8_t **out_value) {
    uint8_t *top = buf + ofs;
    lite3_store_u32(top, lite3_load_u32(top) + 256u); /* generation + 1, even if the call fails */

    uint64_t k = key ? hashed_key >> 32 : 0;
    if (k > LITE3_MAX_KEY_SIZE) {
        errno = EINVAL;
        return -1;
    }
    uint32_t p = lite3_prefix_width(k);
    uint64_t head = p + k;
    /* The 1 is the type byte, which val_len leaves out: a head of 6 and a val_len of 8 make 15
       bytes. */
    uint64_t entry_size = head + 1 + (uint64_t)val_len;
    int container = val_len == LITE3_CONTAINER_VAL_LEN;
    uint32_t t0 = (uint32_t)hashed_key;
    /* Array indexes cannot collide, so one probe settles them. */
    uint32_t probes = key ? LITE3_MAX_PROBES : 1;

    for (uint32_t i = 0; i < probes; i++) {
        /* Quadratic probing: a hash of 100 tries 100, 101, 104, 109 and so on, wrapping at 32
           bits. A lookup must follow the same sequence to find an entry stored after a collision. */
        uint32_t t = t0 + i * i;
        size_t node_ofs = ofs, parent = NO_PARENT;
        uint32_t pos = 0, depth = 0, j;
        int found = 0;
        for (;;) {
            uint8_t *node = buf + node_ofs;
            if (lite3_node_slots(node) == LITE3_NODE_SLOTS) {
                /* Split on the way down, so the parent always has room for the middle slot. */
                int was_top = parent == NO_PARENT;
                if (was_top && tree_is_full_height(buf, *inout_buflen, ofs)) {
                    errno = EBADMSG;
                    return -1;
                }
                size_t c_ofs, r_ofs;
                uint32_t mid;
                if (split_node(buf, inout_buflen, bufsz, ofs, node_ofs, &parent, &pos, &c_ofs,
                               &r_ofs, &mid) < 0)
                    return -1;
                /* The tree grew by one level above this descent: count it, so that nothing is
                 * ever stored deeper than lookups read. */
                if (was_top) depth++;
                /* The middle slot is now in neither half, so a match has to be caught here;
                   searching on below would miss it and insert a duplicate. */
                if (t == mid) {
                    node_ofs = parent;
                    j = pos;
                    found = 1;
                    break;
                }
                node_ofs = t > mid ? r_ofs : c_ofs;
                node = buf + node_ofs;
            }
            uint32_t n = lite3_node_slots(node);
            /* If t is absent, j is both the child to descend into and, in a leaf, the slot to
               insert at. */
            j = lite3_node_find(node, n, t);
            if (j < n && lite3_node_field(node, LITE3_NODE_SLOT_KEYS, j) == t) {
                found = 1;
                break;
            }
            /* A first child of 0 marks a leaf; no child can sit at offset 0, where the root is. */
            if (lite3_node_field(node, LITE3_NODE_CHILDREN, 0) == 0) break;
            uint32_t c = lite3_node_field(node, LITE3_NODE_CHILDREN, j);
            if (c > *inout_buflen - LITE3_NODE_SIZE) {
                errno = EFAULT;
                return -1;
            }
            /* The limit also ends the walk if damaged links form a loop. */
            if (++depth > LITE3_MAX_DEPTH) {
                errno = EBADMSG;
                return -1;
            }
            parent = node_ofs;
            pos = j;
            node_ofs = c;
        }

        uint8_t *node = buf + node_ofs;
        /* Taken after the descent, because splits move the end of the document. */
        size_t buflen = *inout_buflen;
        if (!found) {
            size_t pad = lite3_value_pad(buflen, head, container);
            /* Tested before the node is changed, so running out of room leaves no slot without an
               entry. */
            if ((uint64_t)buflen + pad + entry_size > bufsz) {
                errno = ENOBUFS;
                return -1;
            }
            uint32_t n = lite3_node_slots(node);
            /* Full nodes were split above, so there is a free slot. New slots go into leaves only,
               so no child links need shifting. */
            for (uint32_t s = n; s > j; s--) {
                lite3_node_set(node, LITE3_NODE_SLOT_KEYS, s,
                               lite3_node_field(node, LITE3_NODE_SLOT_KEYS, s - 1));
                lite3_node_set(node, LITE3_NODE_SLOT_ENTRIES, s,
                               lite3_node_field(node, LITE3_NODE_SLOT_ENTRIES, s - 1));
            }
            lite3_node_set(node, LITE3_NODE_SLOT_KEYS, j, t);
            lite3_store_u32(node + LITE3_NODE_COUNTS, lite3_load_u32(node + LITE3_NODE_COUNTS) + 1);
            memset(buf + buflen, 0, pad);
            size_t e = buflen + pad;
            lite3_node_set(node, LITE3_NODE_SLOT_ENTRIES, j, (uint32_t)e);
            /* The total is kept from bit 6 up. The field is loaded afresh because the leaf may be
               the top node itself: a first insert takes it from 0 to 1, then to 65. */
            lite3_store_u32(top + LITE3_NODE_COUNTS, lite3_load_u32(top + LITE3_NODE_COUNTS) + 64u);
            uint8_t *v = lite3_write_entry_head(buf, e, key, k, p);
            *out_value = v;
            *inout_buflen = (size_t)(v - buf) + 1 + val_len;
            return 0;
        }

        size_t e = lite3_node_field(node, LITE3_NODE_SLOT_ENTRIES, j);
        /* An array entry has no key in front, so its value starts at the entry itself. */
        size_t v = e;
        if (key) {
            int r = _lite3_read_entry(buf, buflen, e, key, k, p, &v);
            if (r < 0) return -1;
            /* Same hash but a different key: try the next probe. */
            if (r == LITE3_ENTRY_OTHER_KEY) continue;
        }
        size_t s;
        if (_lite3_check_value(buf, buflen, v, &s) < 0) return -1;
        /* s counts the type byte and val_len does not, so a 9-byte number can be overwritten by
           one with a val_len of 8. */
        if (s > val_len) {
            /* The new value fits in the old one: overwrite in place. */
            memset(buf + v, 0, s);
            *out_value = buf + v;
            return 0;
        }
        size_t pad = lite3_value_pad(buflen, head, container);
        if ((uint64_t)buflen + pad + entry_size > bufsz) {
            errno = ENOBUFS;
            return -1;
        }
        /* The old prefix, key and value are wiped only once room for the new entry is certain.
           Their space is not reused, and the element total stays as it is because the slot is
           merely redirected. */
        memset(buf + e, 0, v + s - e);
        memset(buf + buflen, 0, pad);
        size_t ne = buflen + pad;
        lite3_node_set(node, LITE3_NODE_SLOT_ENTRIES, j, (uint32_t)ne);
        uint8_t *nv = lite3_write_entry_head(buf, ne, key, k, p);
        *out_value = nv;
        *inout_buflen = (size_t)(nv - buf) + 1 + val_len;
        return 0;
    }
    /* Every probe was held by another key. */
    errno = EINVAL;
    return -1;
}

/* Turns the reserved value into an empty top node. *out_ofs is what later calls take as ofs to
   fill it; it holds while the buffer grows, since top nodes never move, but not once the entry is
   replaced. */
static int set_container(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                         const char *key, uint64_t hashed_key, size_t *out_ofs, uint8_t type) {
    uint8_t *v;
    if (lite3_set_impl(buf, inout_buflen, ofs, bufsz, key, hashed_key, LITE3_CONTAINER_VAL_LEN,
                       &v) < 0)
        return -1;
    memset(v, 0, LITE3_NODE_SIZE);
    v[0] = type;
    if (out_ofs) *out_ofs = (size_t)(v - buf);
    return 0;
}

int lite3_set_obj_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                       const char *key, uint64_t hashed_key, size_t *out_ofs) {
    return set_container(buf, inout_buflen, ofs, bufsz, key, hashed_key, out_ofs,
                         LITE3_TYPE_OBJECT);
}

int lite3_set_arr_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                       const char *key, uint64_t hashed_key, size_t *out_ofs) {
    return set_container(buf, inout_buflen, ofs, bufsz, key, hashed_key, out_ofs,
                         LITE3_TYPE_ARRAY);
}

/* Appending is a set at the index equal to the current count: with elements 0 to 2 present, the
   new one becomes 3. The container type is not checked here, so the caller must have done it. */
int lite3_arr_append_obj_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                              size_t *out_ofs) {
    return set_container(buf, inout_buflen, ofs, bufsz, NULL, lite3_node_count(buf + ofs),
                         out_ofs, LITE3_TYPE_OBJECT);
}

int lite3_arr_append_arr_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                              size_t *out_ofs) {
    return set_container(buf, inout_buflen, ofs, bufsz, NULL, lite3_node_count(buf + ofs),
                         out_ofs, LITE3_TYPE_ARRAY);
}

/* Fills nine bytes, the type and then the raw bits, so NaN and negative zero keep their exact
   pattern. */
static void write_f64(uint8_t *v, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    v[0] = LITE3_TYPE_F64;
    lite3_store_u64(v + 1, bits);
}

int _lite3_set_f64_impl(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                        const char *key, uint64_t hashed_key, double value) {
    /* lite3_set_impl takes a null key as an array index, which would put a keyless entry into an
       object. */
    if (!key) {
        errno = EINVAL;
        return -1;
    }
    if (_lite3_check_build(*inout_buflen, bufsz, ofs, buf, LITE3_TYPE_OBJECT) < 0) return -1;
    uint8_t *v;
    /* The 8 is the number alone; the type byte is added by lite3_set_impl. */
    if (lite3_set_impl(buf, inout_buflen, ofs, bufsz, key, hashed_key, 8, &v) < 0) return -1;
    write_f64(v, value);
    return 0;
}

int lite3_arr_append_f64(uint8_t *buf, size_t *inout_buflen, size_t ofs, size_t bufsz,
                         double value) {
    /* The check must come first, as the next call reads the element count from the node at ofs. */
    if (_lite3_check_build(*inout_buflen, bufsz, ofs, buf, LITE3_TYPE_ARRAY) < 0) return -1;
    uint8_t *v;
    if (lite3_set_impl(buf, inout_buflen, ofs, bufsz, NULL, lite3_node_count(buf + ofs), 8, &v) <
        0)
        return -1;
    write_f64(v, value);
    return 0;
}
