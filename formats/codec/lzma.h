// The data of LZMA GUID-defined sections: an "LZMA alone" stream (5 property
// bytes, the 8-byte uncompressed size, then the compressed data).
#pragma once

#include <cstdint>
#include <string>

#include "formats/base/bytes.h"

namespace formats {

// The most a stream may decompress to; larger declared sizes are refused
// before any memory is taken.
constexpr uint64_t kMaxDecompressedSize = 256ull << 20;

// The decompressed bytes. The header must give the real size (at most
// `limit`); the data must decode to exactly that many bytes (an end marker
// right behind them is accepted). Throws FormatError naming `place`.
Bytes LzmaDecompress(ByteView stream, const std::string& place,
                     uint64_t limit = kMaxDecompressedSize);

// Settings of the encoder. Property byte 0x5D (lc 3, lp 0, pb 2) always, as
// the firmware's decoder expects; level trades time for size.
struct LzmaSettings {
    uint32_t level = 6;             // liblzma preset 0..9
    uint32_t dictionary = 1u << 24; // 16 MiB, as the firmware's own streams
};

// An "LZMA alone" stream of `data` with the real size in its header and an
// end marker behind the data (the firmware's decoder accepts both).
Bytes LzmaCompress(ByteView data, const LzmaSettings& settings = {});

} // namespace formats
