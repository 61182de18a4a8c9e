/*
 * Builds the bytes of a firmware volume header from an FvHeaderSpec, with one block-map entry, its
 * terminator, a 16-bit checksum and an optional extended header. It also computes where data may
 * start after such a header. BuildFvHeader and FvStoreBase both use StoredHeaderLength and
 * ExtOffset, so they agree on the header length and on where the extended header sits.
 */
#include "formats/fv_image.h"

#include <cstring>
#include <stdexcept>

namespace formats {

namespace {

constexpr uint16_t kPlainHeaderLength = 0x48; // 56 fixed bytes + one map entry + terminator
// A 16-byte volume name plus the 32-bit size that follows it.
constexpr uint32_t kExtSizeMin = 20;

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    std::memcpy(v.data() + at, &x, 2);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    std::memcpy(v.data() + at, &x, 4);
}
void Put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    std::memcpy(v.data() + at, &x, 8);
}

uint16_t StoredHeaderLength(const FvHeaderSpec& spec) {
    return spec.header_length.value_or(kPlainHeaderLength);
}

// Zero means there is no extended header. Without an explicit offset, the extended header starts
// right at the stored header length.
uint16_t ExtOffset(const FvHeaderSpec& spec) {
    if (!spec.ext_header_size) {
        return 0;
    }
    return spec.ext_header_offset.value_or(StoredHeaderLength(spec));
}

} // namespace

std::vector<uint8_t> BuildFvHeader(const FvHeaderSpec& spec) {
    if (spec.ext_header_size && *spec.ext_header_size < kExtSizeMin) {
        throw std::invalid_argument("an extended volume header is at least 20 bytes");
    }
    if (spec.block_size == 0) {
        throw std::invalid_argument("block size must not be 0");
    }
    uint16_t header_length = StoredHeaderLength(spec);
    uint16_t ext_offset = ExtOffset(spec);
    // The buffer covers the plain header, any larger stored length and the extended header. For
    // example, an extended header at the default 0x48 gives 0x5C bytes. Bytes beyond the plain
    // header start as 0xFF.
    size_t total = std::max<size_t>(kPlainHeaderLength, header_length);
    if (ext_offset != 0) {
        total = std::max<size_t>(total, size_t(ext_offset) + kExtSizeMin);
    }
    std::vector<uint8_t> out(total, 0xFF);
    std::memset(out.data(), 0, kPlainHeaderLength);
    std::memcpy(out.data() + 16, &spec.file_system_guid, 16);
    Put64(out, 32, spec.fv_length);
    if (spec.signature) {
        std::memcpy(out.data() + 40, "_FVH", 4);
    }
    Put32(out, 44, spec.attributes);
    Put16(out, 48, header_length);
    Put16(out, 52, ext_offset);
    out[55] = 2; // revision
    Put32(out, 56, uint32_t(spec.fv_length / spec.block_size));
    Put32(out, 60, spec.block_size);
    // 64..71: the terminating {0, 0} entry (already zero).
    uint32_t sum = 0;
    // Sums the 16-bit little-endian words of the plain header while the checksum field at 50 is
    // still zero. Storing 0x10000 minus the low 16 bits makes all words sum to 0 modulo 0x10000; a
    // sum whose low bits are 0 stores 0.
    for (size_t i = 0; i + 1 < kPlainHeaderLength; i += 2) {
        sum += uint32_t(out[i] | out[i + 1] << 8);
    }
    Put16(out, 50, uint16_t(0x10000 - (sum & 0xFFFF)));
    if (ext_offset != 0) {
        std::memset(out.data() + ext_offset, 0, kExtSizeMin);
        std::memcpy(out.data() + ext_offset, &spec.volume_name, 16);
        Put32(out, ext_offset + 16, *spec.ext_header_size);
    }
    return out;
}

uint64_t FvStoreBase(uint32_t base, const FvHeaderSpec& spec) {
    uint64_t s = base;
    if (spec.signature) {
        s += StoredHeaderLength(spec);
        if (ExtOffset(spec) != 0) {
            s += *spec.ext_header_size;
        }
    }
    // Rounds up to 4 KiB: base 0x1000 with header 0x48 and extended size 0x14 gives 0x105C, stored
    // as 0x2000. Without a signature, only base itself is rounded.
    return (s + 0xFFF) & ~uint64_t(0xFFF);
}

} // namespace formats
