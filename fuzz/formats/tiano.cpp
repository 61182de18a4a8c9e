// Fuzz target: EFI and Tiano decompression (compression sections and Tiano
// GUID-defined sections).
//
// Input: the stream, placed so that a read past its end faults. It is decoded
// as each variant and as either. Properties checked beyond "no crash":
//  - a decode gives exactly the size the header declares, or refuses with
//    one error; memory stays bounded by the limit;
//  - decoding as either variant agrees with the two single decodes: it
//    refuses when both refuse, gives the one that decodes, and says "both"
//    only when both decode to different bytes;
//  - the input itself, compressed as each variant, decodes to itself.
#include <cstring>
#include <optional>
#include <vector>

#include "formats/codec/tiano.h"
#include "support/fuzz_support.h"

namespace {

// Small enough that every buffer comes from the sanitizer's pooled
// allocator (docs/fuzzing.md).
constexpr uint64_t kLimit = 64u << 10;

std::optional<std::vector<uint8_t>> Decode(std::span<const uint8_t> stream,
                                           formats::TianoVariant variant) {
    try {
        auto out = formats::TianoDecompress(stream, variant, "fuzz", kLimit);
        uint32_t declared;
        std::memcpy(&declared, stream.data() + 4, 4);
        FUZZ_CHECK(out.size() == declared && declared <= kLimit);
        return out;
    } catch (const formats::FormatError&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::GuardedBuffer buffer(1 << 20);
    if (size > buffer.capacity()) {
        return 0;
    }
    std::span<const uint8_t> stream(buffer.Place({data, size}), size);
    auto efi = Decode(stream, formats::TianoVariant::kEfi);
    auto tiano = Decode(stream, formats::TianoVariant::kTiano);
    try {
        auto either = formats::TianoDecompressEither(stream, "fuzz", kLimit);
        FUZZ_CHECK(efi || tiano);
        const auto& picked = either.variant == formats::TianoVariant::kEfi ? efi : tiano;
        FUZZ_CHECK(picked && *picked == either.data);
        FUZZ_CHECK(either.both_decode == (efi && tiano && *efi != *tiano));
    } catch (const formats::FormatError&) {
        FUZZ_CHECK(!efi && !tiano);
    }
    if (size <= kLimit) {
        for (auto variant : {formats::TianoVariant::kEfi, formats::TianoVariant::kTiano}) {
            auto packed = formats::TianoCompress({data, size}, variant);
            FUZZ_CHECK(formats::TianoDecompress(packed, variant, "fuzz", kLimit) ==
                       std::vector<uint8_t>(data, data + size));
        }
    }
    return 0;
}
