// Firmware-volume headers for the "VAROFW" area, so that tests and the
// emulated board place the store behind a volume header as real firmware
// does.
//
// Layout written (little-endian):
//   0  16 zero bytes            32 u64 FvLength        48 u16 HeaderLength
//  16  file-system GUID         40 "_FVH"              50 u16 Checksum
//                               44 u32 Attributes      52 u16 ExtHeaderOffset
//  54  u8 reserved, 55 u8 revision (2), 56 block map: {NumBlocks, Length}
//      pairs ending with {0, 0}; HeaderLength covers up to there.
//  Extended header at ExtHeaderOffset: 16-byte volume name GUID, then
//  u32 ExtHeaderSize (20 or more).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/efi_types.h"

namespace formats {

struct FvHeaderSpec {
    uint64_t fv_length = 0x11000;
    EFI_GUID file_system_guid = {};
    uint32_t attributes = 0;
    uint32_t block_size = 0x1000; // one block-map entry of fv_length / block_size blocks
    bool signature = true;        // false writes four zero bytes instead of "_FVH"
    // HeaderLength as stored; by default the real length (0x48 with one
    // block-map entry).
    std::optional<uint16_t> header_length;
    // An extended header of this ExtHeaderSize (at least 20) behind the
    // header, unless ext_header_offset places it elsewhere.
    std::optional<uint32_t> ext_header_size;
    std::optional<uint16_t> ext_header_offset;
    EFI_GUID volume_name = {};
};

// The header bytes, and the first 20 bytes of the extended header (volume
// name and ExtHeaderSize) when one is asked for; the entries that
// ExtHeaderSize counts beyond those are the caller's to write. Bytes between
// the header and the extended header are 0xFF. The checksum makes the
// header's u16 words sum to 0.
std::vector<uint8_t> BuildFvHeader(const FvHeaderSpec& spec);

// Where the store begins behind such a header: base + HeaderLength (+ the
// ExtHeaderSize) rounded up to 4 KiB, in 64 bits. Mirrors what the module
// computes, for tests and tools that place a store.
uint64_t FvStoreBase(uint32_t base, const FvHeaderSpec& spec);

} // namespace formats
