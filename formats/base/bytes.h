// Bytes of firmware images: buffers and views, little-endian integers and
// records at unaligned offsets, GUIDs. Every family reads its input through
// these; the caller has checked the bounds.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "foundation/efi_types.h"

namespace formats {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);
EFI_GUID ReadGuid(ByteView bytes, size_t at); // bytes must hold at + 16

// Little-endian access; the caller has checked the bounds.
uint16_t Get16(ByteView b, size_t at);
uint32_t Get24(ByteView b, size_t at);
uint32_t Get32(ByteView b, size_t at);
uint64_t Get64(ByteView b, size_t at);
void Put16(Bytes& b, size_t at, uint16_t v);
void Put24(Bytes& b, size_t at, uint32_t v);
void Put32(Bytes& b, size_t at, uint32_t v);
void Put64(Bytes& b, size_t at, uint64_t v);

// The record T that lies at `at` in `bytes` (the caller has checked that it
// fits), copied out, since records in firmware images are not aligned.
// Offsets are 64-bit: images of 64-bit machines are read on 32-bit hosts.
template <class T>
T ReadRecord(ByteView bytes, uint64_t at = 0) {
    T record;
    std::memcpy(&record, bytes.data() + at, sizeof record);
    return record;
}
// Writes `record` at `at` in `bytes` (the caller has checked that it fits).
template <class T>
void WriteRecord(std::span<uint8_t> bytes, uint64_t at, const T& record) {
    std::memcpy(bytes.data() + at, &record, sizeof record);
}

} // namespace formats
