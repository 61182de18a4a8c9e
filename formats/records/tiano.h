// The header of an EFI/Tiano compressed stream, as it sits at the start of
// the data of a compression section (type 0x01) or of a GUID-defined
// section with the Tiano GUID. The bit stream follows it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace formats::records {

struct TIANO_STREAM_HEADER {
    uint32_t CompressedSize; // bytes of bit stream after this header
    uint32_t OriginalSize;   // bytes it decompresses to
};
static_assert(sizeof(TIANO_STREAM_HEADER) == 8);
static_assert(offsetof(TIANO_STREAM_HEADER, OriginalSize) == 4);

} // namespace formats::records
