#include "foundation/mem.h"

// Zeroing and copying are the compiler's memset and memmove (the C library's
// on the host, the firmware seam's string instructions in the image). Both
// stay out of line: a call with two register arguments here is shorter than
// the three stacked arguments of memset or memmove at every caller. An empty
// area is left alone before either is reached, since the C library's forms
// do not accept a null address even with nothing to do.
__attribute__((noinline)) void* MemZero(void* buffer, uint32_t n) {
    if (n != 0) {
        __builtin_memset(buffer, 0, n);
    }
    return buffer;
}

__attribute__((noinline)) void* MemCopy(void* destination, const void* source, uint32_t n) {
    // memmove: overlapping areas give the source's bytes as they were.
    if (n != 0 && destination != source) {
        __builtin_memmove(destination, source, n);
    }
    return destination;
}

int32_t MemCompare(const void* a, const void* b, uint32_t n) {
    if (n == 0 || a == b) {
        return 0;
    }
    const uint8_t* pa = BytePtr(a);
    const uint8_t* pb = BytePtr(b);
    for (uint32_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) {
            return static_cast<int32_t>(pa[i]) - static_cast<int32_t>(pb[i]);
        }
    }
    return 0;
}

void* GuidCopy(void* destination, const void* source) {
    uint8_t* d = BytePtr(destination);
    const uint8_t* s = BytePtr(source);
    for (uint32_t i = 0; i < 16; i += 4) {
        StoreU32(d + i, LoadU32(s + i));
    }
    return destination;
}

BOOLEAN GuidEqual(const void* a, const void* b) {
    const uint8_t* pa = BytePtr(a);
    const uint8_t* pb = BytePtr(b);
    for (uint32_t i = 0; i < 16; i += 4) {
        if (LoadU32(pa + i) != LoadU32(pb + i)) {
            return FALSE;
        }
    }
    return TRUE;
}
