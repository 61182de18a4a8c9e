// EFI and Tiano compressed streams: the data of compression sections
// (section type 0x01, compression type 1) and of GUID-defined sections with
// the Tiano GUID.
//
// A stream is an 8-byte header (compressed and original size,
// records::TIANO_STREAM_HEADER) and a bit stream read from the most
// significant bit of each byte: blocks of LZ77 symbols (literal bytes, and
// copies of 3 to 256 bytes from up to the whole output back), each block
// carrying the Huffman code lengths of its three alphabets. The two variants
// differ only in the width of one field of the block header, the count of
// position-code lengths: 4 bits for EFI, 5 for Tiano. The stream does not say
// which it is; readers try both.
//
// Bad input is thrown as FormatError naming the place and the problem.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "formats/base/error.h"
#include "foundation/efi_types.h"

namespace formats {

enum class TianoVariant : uint8_t {
    kEfi,   // 4-bit position-set count
    kTiano, // 5-bit position-set count
};

// "EFI" or "Tiano".
const char* TianoVariantName(TianoVariant variant);

// The most a stream may decompress to by default; a larger declared size is
// refused before any memory is taken.
constexpr uint64_t kMaxTianoDecompressedSize = 256ull << 20;

// The GUID of GUID-defined sections whose data is a Tiano stream.
constexpr EFI_GUID kTianoSectionGuid = {
    0xA31280AD, 0x481E, 0x41B6, {0x95, 0xE8, 0x12, 0x7F, 0x4C, 0x98, 0x47, 0x79}};

// The decompressed bytes of `stream` read as `variant`: exactly the size its
// header declares (at most `limit`). Memory grows with the output actually
// produced and never past the declared size. Bytes after the compressed size
// are ignored; a stream that needs bits past its compressed size, refers
// back before the start of its output or holds a code its tables do not
// define is refused.
std::vector<uint8_t> TianoDecompress(std::span<const uint8_t> stream, TianoVariant variant,
                                     const std::string& place,
                                     uint64_t limit = kMaxTianoDecompressedSize);

struct TianoDecoded {
    TianoVariant variant;
    bool both_decode = false; // the stream also decodes, differently, as the other variant
    std::vector<uint8_t> data;
};

// Decodes `stream` as both variants. A stream only one variant decodes is
// that variant. When both decode to the same bytes it is reported as EFI;
// when they differ, `looks_right` is asked about the Tiano output first, then
// the EFI output, and the first it accepts wins (UEFIExtract's order: it
// checks which output parses as sections); with neither accepted, or no
// `looks_right`, the Tiano output is taken. When neither variant decodes,
// throws FormatError with both reasons.
TianoDecoded
TianoDecompressEither(std::span<const uint8_t> stream, const std::string& place,
                      uint64_t limit = kMaxTianoDecompressedSize,
                      const std::function<bool(std::span<const uint8_t>)>& looks_right = {});

// A stream of `data` in `variant` (LZ77 with hashed match search, blocks
// of 16384 symbols, each with its own Huffman codes). Copies reach back at
// most 8 KiB (EFI) or 64 KiB (Tiano); EDK2's decoders read both.
std::vector<uint8_t> TianoCompress(std::span<const uint8_t> data, TianoVariant variant);

} // namespace formats
