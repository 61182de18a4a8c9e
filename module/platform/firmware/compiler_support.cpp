// The compiler may emit calls to memset, memcpy and memmove for aggregate
// copies and zero-initialisation even in freestanding code, and the module's
// MemZero and MemCopy are built on memset and memmove. The image links no C
// library, so the firmware build supplies these three here, each as one
// string instruction (the PEI Foundation calls the module with the direction
// flag clear, and it is left clear).
#include <stddef.h>
#include <stdint.h>

extern "C" void* memset(void* dest, int value, size_t n) {
    void* d = dest;
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
    return dest;
}

extern "C" void* memmove(void* dest, const void* src, size_t n) {
    void* d = dest;
    // A destination inside the source's n bytes would be overwritten before
    // it is read by an upward copy: copy downwards from the last byte then.
    if (static_cast<size_t>(static_cast<uint8_t*>(dest) - static_cast<const uint8_t*>(src)) < n) {
        d = static_cast<uint8_t*>(dest) + n - 1;
        src = static_cast<const uint8_t*>(src) + n - 1;
        __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    } else {
        __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    }
    return dest;
}

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
    return memmove(dest, src, n);
}
