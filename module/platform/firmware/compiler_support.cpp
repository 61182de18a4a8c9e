// The compiler may emit calls to memset, memcpy and memmove for aggregate
// copies and zero-initialisation even in freestanding code, and the module's
// MemZero and MemCopy are built on memset and memmove. The image links no C
// library, so the firmware build supplies these three here as string
// instructions: whole 32-bit words first, then the 0 to 3 bytes left (the
// PEI Foundation calls the module with the direction flag clear, and it is
// left clear).
#include <stddef.h>
#include <stdint.h>

extern "C" void* memset(void* dest, int value, size_t n) {
    void* d = dest;
    size_t words = n >> 2;
    size_t tail = n & 3;
    uint32_t fill = uint8_t(value) * 0x01010101u;
    __asm__ volatile("rep stosl" : "+D"(d), "+c"(words) : "a"(fill) : "memory");
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(tail) : "a"(fill) : "memory");
    return dest;
}

extern "C" void* memmove(void* dest, const void* src, size_t n) {
    void* d = dest;
    // A destination inside the source's n bytes would be overwritten before
    // it is read by an upward copy: copy byte by byte downwards from the last
    // byte then.
    if (static_cast<size_t>(static_cast<uint8_t*>(dest) - static_cast<const uint8_t*>(src)) < n) {
        d = static_cast<uint8_t*>(dest) + n - 1;
        src = static_cast<const uint8_t*>(src) + n - 1;
        __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    } else {
        size_t words = n >> 2;
        size_t tail = n & 3;
        __asm__ volatile("rep movsl" : "+D"(d), "+S"(src), "+c"(words) : : "memory");
        __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(tail) : : "memory");
    }
    return dest;
}

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
    return memmove(dest, src, n);
}
