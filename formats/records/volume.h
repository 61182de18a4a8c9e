// The records of firmware volumes, FFS files and sections, exactly as they
// lie in flash: little-endian, byte-packed where the layout has fields off
// their natural alignment. Freestanding (the companion PEIM includes it with
// the firmware toolchain): read a record from bytes with memcpy, never by
// casting a pointer that may be unaligned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/efi_types.h"

namespace formats::records {

// A volume header's Signature field: "_FVH".
constexpr uint32_t kFvSignature = 0x4856465Fu;

struct FV_BLOCK_MAP_ENTRY {
    uint32_t NumBlocks;
    uint32_t Length;
};

// The fixed part of a volume header; the block map runs on from BlockMap up
// to HeaderLength, ending with a {0, 0} entry.
struct FIRMWARE_VOLUME_HEADER {
    uint8_t ZeroVector[16];
    EFI_GUID FileSystemGuid;
    uint64_t FvLength;
    uint32_t Signature;
    uint32_t Attributes;
    uint16_t HeaderLength;
    uint16_t Checksum;
    uint16_t ExtHeaderOffset;
    uint8_t Reserved;
    uint8_t Revision;
    FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(offsetof(FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
static_assert(sizeof(FIRMWARE_VOLUME_HEADER) == 64);
// The smallest volume header: one block-map entry and the terminator.
constexpr size_t kFvHeaderMinSize = sizeof(FIRMWARE_VOLUME_HEADER) + sizeof(FV_BLOCK_MAP_ENTRY);

// At ExtHeaderOffset: the volume's name; ExtHeaderSize counts the entries
// behind it too.
struct FIRMWARE_VOLUME_EXT_HEADER {
    EFI_GUID FvName;
    uint32_t ExtHeaderSize;
};
static_assert(offsetof(FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);
static_assert(sizeof(FIRMWARE_VOLUME_EXT_HEADER) == 20);

// An FFS file header. Size is 24 bits; with the large-file attribute it is
// 0 and the 64-bit ExtendedSize of FFS_FILE_HEADER2 follows.
struct FFS_FILE_HEADER {
    EFI_GUID Name;
    uint8_t HeaderChecksum;
    uint8_t FileChecksum;
    uint8_t Type;
    uint8_t Attributes;
    uint8_t Size[3];
    uint8_t State;
};
static_assert(offsetof(FFS_FILE_HEADER, HeaderChecksum) == 16);
static_assert(offsetof(FFS_FILE_HEADER, FileChecksum) == 17);
static_assert(offsetof(FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(FFS_FILE_HEADER, Attributes) == 19);
static_assert(offsetof(FFS_FILE_HEADER, Size) == 20);
static_assert(offsetof(FFS_FILE_HEADER, State) == 23);
static_assert(sizeof(FFS_FILE_HEADER) == 24);

struct __attribute__((packed)) FFS_FILE_HEADER2 {
    FFS_FILE_HEADER Header;
    uint64_t ExtendedSize;
};
static_assert(offsetof(FFS_FILE_HEADER2, ExtendedSize) == 24);
static_assert(sizeof(FFS_FILE_HEADER2) == 32);

// A section header: 24-bit size (header included) and type; a size of
// 0xFFFFFF means the 32-bit ExtendedSize of COMMON_SECTION_HEADER2 follows.
struct COMMON_SECTION_HEADER {
    uint8_t Size[3];
    uint8_t Type;
};
static_assert(sizeof(COMMON_SECTION_HEADER) == 4);

struct COMMON_SECTION_HEADER2 {
    COMMON_SECTION_HEADER Header;
    uint32_t ExtendedSize;
};
static_assert(offsetof(COMMON_SECTION_HEADER2, ExtendedSize) == 4);
static_assert(sizeof(COMMON_SECTION_HEADER2) == 8);

// What follows the common header of a GUID-defined section; the data start
// DataOffset bytes from the section's start.
struct GUID_DEFINED_SECTION_FIELDS {
    EFI_GUID SectionDefinitionGuid;
    uint16_t DataOffset;
    uint16_t Attributes;
};
static_assert(offsetof(GUID_DEFINED_SECTION_FIELDS, DataOffset) == 16);
static_assert(offsetof(GUID_DEFINED_SECTION_FIELDS, Attributes) == 18);
static_assert(sizeof(GUID_DEFINED_SECTION_FIELDS) == 20);

// What follows the common header of a compression section.
struct __attribute__((packed)) COMPRESSION_SECTION_FIELDS {
    uint32_t UncompressedLength;
    uint8_t CompressionType;
};
static_assert(offsetof(COMPRESSION_SECTION_FIELDS, CompressionType) == 4);
static_assert(sizeof(COMPRESSION_SECTION_FIELDS) == 5);

// What follows the common header of a version section (a UCS-2 string
// behind it).
struct VERSION_SECTION_FIELDS {
    uint16_t BuildNumber;
};
static_assert(sizeof(VERSION_SECTION_FIELDS) == 2);

// A 24-bit little-endian size field.
constexpr uint32_t Size24(const uint8_t (&size)[3]) {
    return uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16;
}

} // namespace formats::records
