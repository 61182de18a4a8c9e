#include "foundation/mem.h"

void* MemZero(void* buffer, uint32_t n) {
    uint8_t* p = BytePtr(buffer);
    uint32_t words = n / 4;
    for (uint32_t i = 0; i < words; ++i) {
        StoreU32(p, 0);
        p += 4;
    }
    for (uint32_t i = 0; i < (n & 3); ++i) {
        *p++ = 0;
    }
    return buffer;
}

void* MemCopy(void* destination, const void* source, uint32_t n) {
    uint8_t* d = BytePtr(destination);
    const uint8_t* s = BytePtr(source);
    if (n == 0 || d == s) {
        return destination;
    }
    // A source below the destination whose last byte reaches it would be
    // overwritten by an upward copy before it is read: copy downwards.
    if (s < d && s + n - 1 >= d) {
        for (uint32_t i = n; i > 0; --i) {
            d[i - 1] = s[i - 1];
        }
        return destination;
    }
    uint32_t words = n / 4;
    for (uint32_t i = 0; i < words; ++i) {
        StoreU32(d, LoadU32(s));
        d += 4;
        s += 4;
    }
    for (uint32_t i = 0; i < (n & 3); ++i) {
        *d++ = *s++;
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
