/* The layout of every record of the consumer package, as one side sees it:
   the C headers (layout_c.c) or the module's C++ records (layout_cpp.cpp).
   Plain C, included by both. */
#ifndef PACKAGE_LAYOUT_ROWS_H
#define PACKAGE_LAYOUT_ROWS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One field of a record, or with Field "" the record's size. */
struct LayoutRow {
    const char* Record;
    const char* Field;
    uint32_t Offset;
    uint32_t Size;
};

/* A named value a caller needs: a setting id, a flag, a status value. */
struct ValueRow {
    const char* Name;
    uint32_t Reserved; // Value at offset 8 under either rule for 64-bit fields
    uint64_t Value;
};

/* A GUID by its name, in its in-memory form. */
struct GuidRow {
    const char* Name;
    struct {
        uint32_t Data1;
        uint16_t Data2;
        uint16_t Data3;
        uint8_t Data4[8];
    } Guid;
};

extern const struct LayoutRow PackageLayoutC[];
extern const uint32_t PackageLayoutCCount;
extern const struct ValueRow PackageValuesC[];
extern const uint32_t PackageValuesCCount;
extern const struct GuidRow PackageGuidsC[];
extern const uint32_t PackageGuidsCCount;

#ifdef __cplusplus
}
#endif

#endif
