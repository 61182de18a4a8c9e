// The header of an EFI/Tiano compressed stream, as it sits at the start of
// the data of a compression section (type 0x01) or of a GUID-defined
// section with the Tiano GUID. The bit stream follows it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace formats::records {

struct TianoStreamHeader {
    uint32_t CompressedSize; // bytes of bit stream after this header
    uint32_t OriginalSize;   // bytes it decompresses to
};
static_assert(sizeof(TianoStreamHeader) == 8);
static_assert(offsetof(TianoStreamHeader, OriginalSize) == 4);

} // namespace formats::records
