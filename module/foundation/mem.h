// Memory routines of the module: zero, copy, compare, GUID copy and compare,
// and unaligned little-endian loads and stores for packed records.
#pragma once

#include "foundation/efi_types.h"

// Sets n bytes to 0. Returns buffer.
void* MemZero(void* buffer, uint32_t n);

// Copies n bytes; overlapping areas are allowed. Returns destination.
void* MemCopy(void* destination, const void* source, uint32_t n);

// 0 when the n bytes are equal (or n is 0, or a == b); otherwise the byte of
// a minus the byte of b at the first difference, both taken unsigned.
int32_t MemCompare(const void* a, const void* b, uint32_t n);

// Copies the 16 bytes of a GUID as four 32-bit words. Returns destination.
void* GuidCopy(void* destination, const void* source);

// TRUE when the two 16-byte GUIDs are equal, compared as four 32-bit words.
BOOLEAN GuidEqual(const void* a, const void* b);

// Unaligned little-endian access. Records shared with other modules and
// records in flash have no alignment guarantee; these compile to single
// loads and stores on IA32.
inline uint16_t LoadU16(const void* p) {
    uint16_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t LoadU32(const void* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t LoadU64(const void* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void StoreU16(void* p, uint16_t v) {
    __builtin_memcpy(p, &v, sizeof v);
}
inline void StoreU32(void* p, uint32_t v) {
    __builtin_memcpy(p, &v, sizeof v);
}
inline void StoreU64(void* p, uint64_t v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// Pointer arithmetic on untyped addresses.
inline uint8_t* BytePtr(void* p) {
    return static_cast<uint8_t*>(p);
}
inline const uint8_t* BytePtr(const void* p) {
    return static_cast<const uint8_t*>(p);
}
