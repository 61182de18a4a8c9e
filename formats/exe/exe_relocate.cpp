// Base relocations: applying them to an image in memory, and rebasing a
// flat image file where it lies.
#include <cstdint>

#include "formats/exe/exe_image.h"
#include "formats/base/bytes.h"
#include "formats/base/text.h"
#include "formats/exe/exe_internal.h"

namespace formats {

using exe_detail::RelocationWidth;

namespace {

namespace r = records;

[[noreturn]] void Fail(const std::string& name, const std::string& problem) {
    throw FormatError(name + ": " + problem);
}

// Thumb-2 MOVW (encoding T3) and MOVT (T1), each two halfwords, first
// halfword first: 11110 i 10 0100 imm4 / 0 imm3 Rd imm8 (MOVT: 101100 in
// place of 100100); the immediate is imm4:i:imm3:imm8.
bool IsThumbMove(uint16_t first, uint16_t second, bool top) {
    return (first & 0xFBF0) == (top ? 0xF2C0 : 0xF240) && (second & 0x8000) == 0;
}
uint16_t ThumbImmediate(uint16_t first, uint16_t second) {
    return uint16_t((first & 0x000F) << 12 | ((first >> 10) & 1) << 11 | ((second >> 12) & 7) << 8 |
                    (second & 0x00FF));
}
void SetThumbImmediate(uint16_t& first, uint16_t& second, uint16_t imm) {
    first = uint16_t((first & ~0x040F) | (imm >> 12) | ((imm >> 11) & 1) << 10);
    second = uint16_t((second & ~0x70FF) | ((imm >> 8) & 7) << 12 | (imm & 0x00FF));
}

// ARM MOVW and MOVT (encoding A1), one word each: cond 0011 0000 imm4 Rd
// imm12 (MOVT: 0011 0100); the immediate is imm4:imm12.
bool IsArmMove(uint32_t word, bool top) {
    return (word & 0x0FF00000) == (top ? 0x03400000u : 0x03000000u);
}
uint16_t ArmImmediate(uint32_t word) {
    return uint16_t(((word >> 4) & 0xF000) | (word & 0x0FFF));
}
uint32_t SetArmImmediate(uint32_t word, uint16_t imm) {
    return (word & 0xFFF0F000u) | uint32_t(imm & 0xF000) << 4 | (imm & 0x0FFF);
}

// Whether the bytes a MOVW/MOVT relocation names hold that pair.
bool IsMovePair(std::span<const uint8_t> b, uint64_t at, uint8_t type) {
    if (type == r::kRelocThumbMov32) {
        return IsThumbMove(ReadRecord<uint16_t>(b, at), ReadRecord<uint16_t>(b, at + 2), false) &&
               IsThumbMove(ReadRecord<uint16_t>(b, at + 4), ReadRecord<uint16_t>(b, at + 6), true);
    }
    return IsArmMove(ReadRecord<uint32_t>(b, at), false) &&
           IsArmMove(ReadRecord<uint32_t>(b, at + 4), true);
}

// Adds `delta` to the address one relocation names at `at`.
void Patch(std::span<uint8_t> b, uint64_t at, uint8_t type, uint64_t delta) {
    switch (type) {
    case r::kRelocHighLow:
        WriteRecord<uint32_t>(b, at, ReadRecord<uint32_t>(b, at) + uint32_t(delta));
        break;
    case r::kRelocDir64:
        WriteRecord<uint64_t>(b, at, ReadRecord<uint64_t>(b, at) + delta);
        break;
    case r::kRelocThumbMov32: {
        uint16_t h[4];
        for (int i = 0; i < 4; ++i) {
            h[i] = ReadRecord<uint16_t>(b, at + 2 * i);
        }
        const uint32_t address =
            (uint32_t(ThumbImmediate(h[2], h[3])) << 16 | ThumbImmediate(h[0], h[1])) +
            uint32_t(delta);
        SetThumbImmediate(h[0], h[1], uint16_t(address));
        SetThumbImmediate(h[2], h[3], uint16_t(address >> 16));
        for (int i = 0; i < 4; ++i) {
            WriteRecord<uint16_t>(b, at + 2 * i, h[i]);
        }
        break;
    }
    case r::kRelocArmMov32: {
        const uint32_t low = ReadRecord<uint32_t>(b, at);
        const uint32_t high = ReadRecord<uint32_t>(b, at + 4);
        const uint32_t address =
            (uint32_t(ArmImmediate(high)) << 16 | ArmImmediate(low)) + uint32_t(delta);
        WriteRecord<uint32_t>(b, at, SetArmImmediate(low, uint16_t(address)));
        WriteRecord<uint32_t>(b, at + 4, SetArmImmediate(high, uint16_t(address >> 16)));
        break;
    }
    default:
        break; // ABSOLUTE; Parse admits no other type
    }
}

// Applies the relocations of `img` for `new_base` to `bytes`, where RVA r
// lies at offset r - shift. Everything is checked before the first byte
// changes.
void Relocate(const ExeImage& img, std::span<uint8_t> bytes, uint32_t shift, uint64_t new_base,
              const std::string& name) {
    const uint64_t delta = new_base - img.image_base;
    if (delta == 0) {
        return;
    }
    if (img.RelocationsStripped()) {
        Fail(name, "relocations stripped: the image cannot move from " + Hex(img.image_base) +
                       " to " + Hex(new_base));
    }
    if (img.Is32Bit() && new_base > UINT32_MAX) {
        Fail(name, "a 32-bit image cannot be linked at " + Hex(new_base) + " (above 4 GiB)");
    }
    for (const ExeRelocation& rel : img.relocations) {
        const uint32_t width = RelocationWidth(rel.type);
        if (width == 0) {
            continue;
        }
        // Parse keeps each target behind the stripped headers (rva >= shift).
        const uint64_t at = uint64_t(rel.rva) - shift;
        if (at + width > bytes.size()) {
            Fail(name, "relocation at RVA " + Hex(rel.rva) + " outside the file (" +
                           std::to_string(bytes.size()) + " bytes)");
        }
        if ((rel.type == r::kRelocThumbMov32 || rel.type == r::kRelocArmMov32) &&
            !IsMovePair(bytes, at, rel.type)) {
            Fail(name, "relocation " + exe_detail::RelocationTypeLabel(rel.type) + " at RVA " +
                           Hex(rel.rva) + " does not name a MOVW/MOVT pair");
        }
    }
    for (const ExeRelocation& rel : img.relocations) {
        if (RelocationWidth(rel.type) != 0) {
            Patch(bytes, uint64_t(rel.rva) - shift, rel.type, delta);
        }
    }
}

ExeImage RebaseParsed(const ExeImage& img, std::span<uint8_t> file, uint64_t new_base,
                      const std::string& name) {
    if (!img.IsFlat()) {
        Fail(name, "not in flat layout (a section's file data is not at its RVA, or is "
                   "zero-filled in memory): flatten it first");
    }
    Relocate(img, file, img.HeaderShift(), new_base, name);
    if (img.format == ExeFormat::kPe32) {
        WriteRecord<uint32_t>(file, img.image_base_offset, uint32_t(new_base));
    } else {
        WriteRecord<uint64_t>(file, img.image_base_offset, new_base);
    }
    return img;
}

} // namespace

void ExeImage::ApplyRelocations(std::span<uint8_t> memory, uint64_t new_base,
                                const std::string& name) const {
    if (memory.size() < size_of_image) {
        Fail(name, "image of " + Hex(size_of_image) + " bytes does not fit its buffer of " +
                       Hex(memory.size()) + " bytes");
    }
    Relocate(*this, memory, 0, new_base, name);
}

ExeImage RebaseImage(std::span<uint8_t> file, uint64_t new_base, const std::string& name) {
    return RebaseParsed(ExeImage::Parse(file, name), file, new_base, name);
}

ExeImage LinkImageAt(std::span<uint8_t> file, uint64_t address, const std::string& name) {
    const ExeImage img = ExeImage::Parse(file, name);
    return RebaseParsed(img, file, img.RvaZeroAt(address), name);
}

} // namespace formats
