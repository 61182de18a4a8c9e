// The codecs of compressed sections, by kind: what decodes and encodes a
// stream of each. Which sections hold which codec is the volume family's
// rule (formats/fv/tree.h: CodecOf).
#pragma once

#include <cstdint>
#include <string>

#include "formats/base/bytes.h"
#include "formats/codec/lzma.h"
#include "formats/codec/tiano.h"

namespace formats {

// The streams a section may hold. Efi and Tiano are the two variants of one
// format (formats/codec/tiano.h): a stream is read as either, and written
// again as the one it was read as.
enum class Codec { None, Lzma, Efi, Tiano };

// "LZMA", "EFI", "Tiano"; empty for Codec::None.
const char* CodecName(Codec codec);

// The decoded data of a stream, and a stream of data, for `codec`. Decode
// throws FormatError naming `place`; `limit` bounds the decoded size.
// Codec::None copies.
Bytes DecodeStream(Codec codec, ByteView stream, const std::string& place, uint64_t limit);
Bytes EncodeStream(Codec codec, ByteView data, const LzmaSettings& settings);

} // namespace formats
