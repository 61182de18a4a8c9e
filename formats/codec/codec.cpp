/*
 * Dispatches each codec kind to its routine with a switch: LZMA, or the two variants of the Tiano
 * decompressor and compressor for Efi and Tiano. Codec::None, and any value outside the enum,
 * falls through to the code after the switch, which gives an empty name or a plain copy of the
 * input.
 */
#include "formats/codec/codec.h"

namespace formats {

const char* CodecName(Codec codec) {
    switch (codec) {
    case Codec::Lzma:
        return "LZMA";
    case Codec::Efi:
        return "EFI";
    case Codec::Tiano:
        return "Tiano";
    case Codec::None:
        break;
    }
    return "";
}

// `place` and `limit` reach only the three decoders, so a None stream is copied whatever its size.
Bytes DecodeStream(Codec codec, ByteView stream, const std::string& place, uint64_t limit) {
    switch (codec) {
    case Codec::Lzma:
        return LzmaDecompress(stream, place, limit);
    case Codec::Efi:
        return TianoDecompress(stream, TianoVariant::kEfi, place, limit);
    case Codec::Tiano:
        return TianoDecompress(stream, TianoVariant::kTiano, place, limit);
    case Codec::None:
        break;
    }
    return Bytes(stream.begin(), stream.end());
}

// `settings` reach only the LZMA encoder; the Tiano encoder is chosen by variant alone.
Bytes EncodeStream(Codec codec, ByteView data, const LzmaSettings& settings) {
    switch (codec) {
    case Codec::Lzma:
        return LzmaCompress(data, settings);
    case Codec::Efi:
        return TianoCompress(data, TianoVariant::kEfi);
    case Codec::Tiano:
        return TianoCompress(data, TianoVariant::kTiano);
    case Codec::None:
        break;
    }
    return Bytes(data.begin(), data.end());
}

} // namespace formats
