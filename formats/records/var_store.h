// EDK2's variable store and fault-tolerant-write working block, as they sit
// in the body of a firmware volume whose file system GUID is the NV data
// GUID (FFF12B8D-7696-4C8B-A985-2747075B4F50). All fields little-endian;
// the layouts are packed (the authenticated header has a 64-bit field at
// offset 8 and is 60 bytes on every machine).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/efi_types.h"

namespace formats::records {

#pragma pack(push, 1)

// At the start of the volume body. Size counts the header.
struct VARIABLE_STORE_HEADER {
    EFI_GUID Signature; // plain or authenticated variable GUID
    uint32_t Size;
    uint8_t Format; // 0x5A: formatted
    uint8_t State;  // 0xFE: healthy
    uint16_t Reserved;
    uint32_t Reserved1;
};
static_assert(sizeof(VARIABLE_STORE_HEADER) == 28);
static_assert(offsetof(VARIABLE_STORE_HEADER, Size) == 16);
static_assert(offsetof(VARIABLE_STORE_HEADER, Format) == 20);
static_assert(offsetof(VARIABLE_STORE_HEADER, State) == 21);

// Each variable: this header, the name (UTF-16LE, NameSize bytes with its
// terminator), the data (DataSize bytes); the next header starts on a
// 4-byte boundary.
struct VARIABLE_HEADER {
    uint16_t StartId; // 0x55AA
    uint8_t State;
    uint8_t Reserved;
    uint32_t Attributes;
    uint32_t NameSize;
    uint32_t DataSize;
    EFI_GUID VendorGuid;
};
static_assert(sizeof(VARIABLE_HEADER) == 32);
static_assert(offsetof(VARIABLE_HEADER, Attributes) == 4);
static_assert(offsetof(VARIABLE_HEADER, NameSize) == 8);
static_assert(offsetof(VARIABLE_HEADER, VendorGuid) == 16);

struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// The header of every variable in a store with the authenticated signature.
struct AUTHENTICATED_VARIABLE_HEADER {
    uint16_t StartId;
    uint8_t State;
    uint8_t Reserved;
    uint32_t Attributes;
    uint64_t MonotonicCount;
    EFI_TIME TimeStamp;
    uint32_t PubKeyIndex;
    uint32_t NameSize;
    uint32_t DataSize;
    EFI_GUID VendorGuid;
};
static_assert(sizeof(AUTHENTICATED_VARIABLE_HEADER) == 60);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, MonotonicCount) == 8);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, TimeStamp) == 16);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, PubKeyIndex) == 32);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize) == 36);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid) == 44);

// The fault-tolerant-write working block: this header, then WriteQueueSize
// bytes of write records. Crc is the CRC-32 of the header taken with Crc
// all ones and both state bits erased (1).
struct FAULT_TOLERANT_WORKING_BLOCK_HEADER {
    EFI_GUID Signature;
    uint32_t Crc;
    uint8_t State; // bit 0: valid (0 when set), bit 1: invalid (0 when set)
    uint8_t Reserved[3];
    uint64_t WriteQueueSize;
};
static_assert(sizeof(FAULT_TOLERANT_WORKING_BLOCK_HEADER) == 32);
static_assert(offsetof(FAULT_TOLERANT_WORKING_BLOCK_HEADER, Crc) == 16);
static_assert(offsetof(FAULT_TOLERANT_WORKING_BLOCK_HEADER, State) == 20);
static_assert(offsetof(FAULT_TOLERANT_WORKING_BLOCK_HEADER, WriteQueueSize) == 24);

#pragma pack(pop)

} // namespace formats::records
