/*
 * Builds firmware-volume header bytes from an FvHeaderSpec and computes where a store behind such
 * a header begins. The stored header length and the extended-header offset both come from
 * StoredHeaderLength and ExtOffset, so BuildFvHeader and FvStoreBase agree on them.
 */
#include "formats/fv/fv_image.h"

#include <cstring>
#include <stdexcept>

#include "formats/records/records.h"

namespace formats {

namespace {

constexpr uint16_t kPlainHeaderLength = records::kFvHeaderMinSize; // one map entry + terminator
constexpr uint32_t kExtSizeMin = sizeof(records::FIRMWARE_VOLUME_EXT_HEADER);

uint16_t StoredHeaderLength(const FvHeaderSpec& spec) {
    return spec.header_length.value_or(kPlainHeaderLength);
}

// Returns 0 when no extended header is asked for; otherwise the given offset, or right behind the
// stored header length.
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
    // The buffer spans the plain header, a stored length that may be larger, and the extended
    // header, whichever reaches furthest.
    size_t total = std::max<size_t>(kPlainHeaderLength, header_length);
    if (ext_offset != 0) {
        total = std::max<size_t>(total, size_t(ext_offset) + kExtSizeMin);
    }
    // The 0xFF fill is what remains between the header and the extended header.
    std::vector<uint8_t> out(total, 0xFF);
    records::FIRMWARE_VOLUME_HEADER h = {};
    h.FileSystemGuid = spec.file_system_guid;
    h.FvLength = spec.fv_length;
    h.Signature = spec.signature ? records::kFvSignature : 0;
    h.Attributes = spec.attributes;
    h.HeaderLength = header_length;
    h.ExtHeaderOffset = ext_offset;
    h.Revision = 2;
    h.BlockMap[0] = {uint32_t(spec.fv_length / spec.block_size), spec.block_size};
    // Behind it, up to kPlainHeaderLength: the terminating {0, 0} entry.
    std::memset(out.data(), 0, kPlainHeaderLength);
    std::memcpy(out.data(), &h, sizeof h);
    // The sum covers only kPlainHeaderLength bytes, and Checksum is still 0 from the
    // zero-initialised record.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < kPlainHeaderLength; i += 2) {
        sum += uint32_t(out[i] | out[i + 1] << 8);
    }
    // A sum of 0x1234 gives 0xEDCC; a sum of 0 gives 0 because 0x10000 truncates.
    h.Checksum = uint16_t(0x10000 - (sum & 0xFFFF));
    std::memcpy(out.data(), &h, sizeof h);
    if (ext_offset != 0) {
        records::FIRMWARE_VOLUME_EXT_HEADER ext = {spec.volume_name, *spec.ext_header_size};
        std::memcpy(out.data() + ext_offset, &ext, sizeof ext);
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
    // Rounds up to 4 KiB. For example, base 0xFFE00000 with a 0x48-byte header gives 0xFFE01000.
    // Without a signature, the base itself is rounded.
    return (s + 0xFFF) & ~uint64_t(0xFFF);
}

} // namespace formats
