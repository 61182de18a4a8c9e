// Basic types shared by every block of the module: status values, GUIDs,
// booleans and the calling convention of every interface other modules call.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every interface crossing a module boundary uses the IA32 PI convention:
// cdecl, arguments on the stack, caller cleans up.
#define EFIAPI __attribute__((cdecl))

typedef uint32_t EFI_STATUS;
typedef uint8_t BOOLEAN;
typedef uint16_t CHAR16; // one UTF-16 code unit

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002u;
constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003u;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = 0x80000004u;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005u;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009u;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = 0x8000000Au;
constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000Eu;
constexpr EFI_STATUS EFI_ACCESS_DENIED = 0x8000000Fu;

// Bit 31 marks an error; everything else (success and warnings) is not one.
constexpr bool EfiError(EFI_STATUS status) {
    return (status & 0x80000000u) != 0;
}

// A GUID in its 16-byte little-endian in-memory form.
struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data2) == 4);
static_assert(offsetof(EFI_GUID, Data4) == 8);

// A 32-bit address widened to the u64 form that HOB payloads carry.
inline uint64_t AddressToU64(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}
