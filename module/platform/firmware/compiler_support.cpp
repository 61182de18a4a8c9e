// The compiler may emit calls to memset and memcpy for aggregate copies and
// zero-initialisation even in freestanding code. The image links no C
// library, so the firmware build supplies these two here.
#include <stddef.h>
#include <stdint.h>

extern "C" void* memset(void* dest, int value, size_t n) {
    auto* d = static_cast<volatile uint8_t*>(dest);
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<uint8_t>(value);
    }
    return dest;
}

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
    auto* d = static_cast<volatile uint8_t*>(dest);
    const auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
    }
    return dest;
}
