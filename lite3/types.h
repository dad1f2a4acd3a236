/* The type codes of lite3 values, as stored in documents and returned by lookups. */
#ifndef QUORLANE_LITE3_TYPES_H
#define QUORLANE_LITE3_TYPES_H

enum {
    LITE3_TYPE_NULL = 0,
    LITE3_TYPE_BOOL = 1,
    LITE3_TYPE_I64 = 2,
    LITE3_TYPE_F64 = 3,
    LITE3_TYPE_BYTES = 4,
    LITE3_TYPE_STRING = 5,
    LITE3_TYPE_OBJECT = 6,
    LITE3_TYPE_ARRAY = 7,
    LITE3_TYPE_INVALID = 8 /* "no type": never stored */
};

#endif /* QUORLANE_LITE3_TYPES_H */
