// Small PE32 and PE32+ images for tests: sections of given bytes at given
// RVAs, a relocation section built from blocks, header fields that tests may
// then damage by offset; and a relocation written here from the PE/COFF
// rules alone, to compare the formats library's with.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pe32test {

struct SectionSpec {
    std::string name;
    uint32_t rva = 0;
    uint32_t virtual_size = 0;
    std::vector<uint8_t> data;             // raw data
    int64_t raw_offset = -1;               // -1: placed behind the previous one, file-aligned
    uint32_t characteristics = 0x60000020; // code, execute, read
};

struct RelocBlock {
    uint32_t page = 0;
    std::vector<uint16_t> entries; // type << 12 | offset
};

// Offsets of the fields tests damage.
constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kCoff = kPeOffset + 4;
constexpr uint32_t kOpt = kCoff + 20;
constexpr uint32_t kSectionTable = kOpt + 224;     // PE32
constexpr uint32_t kSectionTablePlus = kOpt + 240; // PE32+

struct ImageSpec {
    uint16_t machine = 0x14C;
    uint16_t magic = 0x10B;
    uint16_t subsystem = 11;
    uint64_t image_base = 0;
    uint32_t entry = 0;
    uint32_t alignment = 32; // section and file alignment
    std::vector<SectionSpec> sections;
    std::vector<RelocBlock> relocs; // placed in a ".reloc" section behind the others
};

inline void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    std::memcpy(v.data() + at, &x, 2);
}
inline void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    std::memcpy(v.data() + at, &x, 4);
}
inline void Put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    std::memcpy(v.data() + at, &x, 8);
}
inline uint16_t Get16(const std::vector<uint8_t>& v, size_t at) {
    uint16_t x;
    std::memcpy(&x, v.data() + at, 2);
    return x;
}
inline uint64_t Get64(const std::vector<uint8_t>& v, size_t at) {
    uint64_t x;
    std::memcpy(&x, v.data() + at, 8);
    return x;
}
inline uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}
inline uint32_t AlignUp(uint32_t x, uint32_t a) {
    return (x + a - 1) / a * a;
}

inline std::vector<uint8_t> BuildPe32(ImageSpec spec) {
    const uint32_t a = spec.alignment;
    const bool plus = spec.magic == 0x20B;
    const uint32_t table = plus ? kSectionTablePlus : kSectionTable;
    const uint32_t dirs = plus ? kOpt + 112 : kOpt + 96;
    uint32_t count = uint32_t(spec.sections.size()) + (spec.relocs.empty() ? 0 : 1);
    const uint32_t headers = AlignUp(table + 40 * count, a);
    if (!spec.relocs.empty()) {
        SectionSpec r;
        r.name = ".reloc";
        r.characteristics = 0x42000040;
        for (const RelocBlock& b : spec.relocs) {
            const uint32_t size = 8 + 2 * uint32_t(b.entries.size());
            const size_t at = r.data.size();
            r.data.resize(at + size);
            std::memcpy(r.data.data() + at, &b.page, 4);
            std::memcpy(r.data.data() + at + 4, &size, 4);
            std::memcpy(r.data.data() + at + 8, b.entries.data(), 2 * b.entries.size());
        }
        uint32_t end = headers;
        for (const SectionSpec& s : spec.sections) {
            end =
                std::max(end, s.rva + std::max<uint32_t>(s.virtual_size, uint32_t(s.data.size())));
        }
        r.rva = AlignUp(end, a);
        r.virtual_size = uint32_t(r.data.size());
        spec.sections.push_back(r);
    }
    // File layout: headers, then each section's raw data.
    uint32_t file_end = headers;
    uint32_t image_end = headers;
    std::vector<uint32_t> raw_offsets;
    for (const SectionSpec& s : spec.sections) {
        uint32_t off = s.raw_offset >= 0 ? uint32_t(s.raw_offset) : AlignUp(file_end, a);
        raw_offsets.push_back(off);
        file_end = std::max(file_end, off + AlignUp(uint32_t(s.data.size()), a));
        image_end = std::max(image_end,
                             s.rva + std::max<uint32_t>(s.virtual_size, uint32_t(s.data.size())));
    }
    std::vector<uint8_t> f(file_end, 0);
    f[0] = 'M';
    f[1] = 'Z';
    Put32(f, 0x3C, kPeOffset);
    std::memcpy(f.data() + kPeOffset, "PE\0\0", 4);
    Put16(f, kCoff, spec.machine);
    Put16(f, kCoff + 2, uint16_t(spec.sections.size()));
    Put16(f, kCoff + 16, uint16_t(table - kOpt));
    Put16(f, kCoff + 18, plus ? 0x2022 : 0x2102); // executable, DLL; 32-bit or large-address
    Put16(f, kOpt, spec.magic);
    Put32(f, kOpt + 16, spec.entry);
    if (plus) {
        Put64(f, kOpt + 24, spec.image_base);
    } else {
        Put32(f, kOpt + 28, uint32_t(spec.image_base));
    }
    Put32(f, kOpt + 32, a);
    Put32(f, kOpt + 36, a);
    Put32(f, kOpt + 56, AlignUp(image_end, a));
    Put32(f, kOpt + 60, headers);
    Put16(f, kOpt + 68, spec.subsystem);
    Put32(f, dirs - 4, 16);
    for (size_t i = 0; i < spec.sections.size(); ++i) {
        const SectionSpec& s = spec.sections[i];
        const size_t h = table + 40 * i;
        std::memcpy(f.data() + h, s.name.data(), std::min<size_t>(8, s.name.size()));
        Put32(f, h + 8, s.virtual_size);
        Put32(f, h + 12, s.rva);
        Put32(f, h + 16, AlignUp(uint32_t(s.data.size()), a));
        Put32(f, h + 20, s.data.empty() ? 0 : raw_offsets[i]);
        Put32(f, h + 36, s.characteristics);
        std::memcpy(f.data() + raw_offsets[i], s.data.data(), s.data.size());
        if (s.name == ".reloc") {
            Put32(f, dirs + 8 * 5, s.rva);
            Put32(f, dirs + 4 + 8 * 5, s.virtual_size);
        }
    }
    return f;
}

// A small driver: .text at 0x200 (0x40 bytes holding a pointer at 0x210 to
// RVA 0x260), .data at 0x240 (0x20 bytes of data, 0x40 in memory), one
// relocation block with a HIGHLOW entry at 0x210 and an ABSOLUTE pad.
inline ImageSpec SmallDriver() {
    ImageSpec spec;
    spec.entry = 0x200;
    SectionSpec text{".text", 0x200, 0x40, std::vector<uint8_t>(0x40, 0xC3)};
    const uint32_t target = 0x260;
    std::memcpy(text.data.data() + 0x10, &target, 4);
    SectionSpec data{".data", 0x240, 0x40, std::vector<uint8_t>(0x20, 0x11), -1, 0xC0000040};
    spec.sections = {text, data};
    spec.relocs = {{0x200, {uint16_t(0x3000 | 0x10), 0x0000}}};
    return spec;
}

// ---- A relocation of our own, from the PE/COFF rules alone ----

// Thumb-2 MOVW (T3) / MOVT (T1) of r0 with a 16-bit immediate, as the two
// halfwords in memory order; and the immediate back.
inline void ThumbMove(std::vector<uint8_t>& v, size_t at, bool top, uint16_t imm) {
    const uint16_t first = uint16_t((top ? 0xF2C0 : 0xF240) | ((imm >> 11) & 1) << 10 | imm >> 12);
    const uint16_t second = uint16_t(((imm >> 8) & 7) << 12 | (imm & 0xFF));
    Put16(v, at, first);
    Put16(v, at + 2, second);
}
inline uint16_t ThumbMoveImmediate(const std::vector<uint8_t>& v, size_t at) {
    const uint16_t first = Get16(v, at), second = Get16(v, at + 2);
    return uint16_t((first & 0xF) << 12 | ((first >> 10) & 1) << 11 | ((second >> 12) & 7) << 8 |
                    (second & 0xFF));
}
// ARM MOVW / MOVT (A1) of r0, condition "always".
inline void ArmMove(std::vector<uint8_t>& v, size_t at, bool top, uint16_t imm) {
    Put32(v, at, (top ? 0xE3400000u : 0xE3000000u) | uint32_t(imm >> 12) << 16 | (imm & 0xFFF));
}
inline uint16_t ArmMoveImmediate(const std::vector<uint8_t>& v, size_t at) {
    const uint32_t w = Get32(v, at);
    return uint16_t(((w >> 16) & 0xF) << 12 | (w & 0xFFF));
}

// Adds `delta` at every entry of `blocks` to `bytes`, where RVA r lies at
// offset r - shift (a flat PE file: 0; a TE file: StrippedSize - 40).
inline void ReferenceRelocate(std::vector<uint8_t>& bytes, const std::vector<RelocBlock>& blocks,
                              uint64_t delta, uint32_t shift = 0) {
    for (const RelocBlock& b : blocks) {
        for (uint16_t e : b.entries) {
            const size_t at = b.page + (e & 0xFFF) - shift;
            switch (e >> 12) {
            case 3:
                Put32(bytes, at, uint32_t(Get32(bytes, at) + delta));
                break;
            case 10:
                Put64(bytes, at, Get64(bytes, at) + delta);
                break;
            case 7: {
                const uint32_t x = (uint32_t(ThumbMoveImmediate(bytes, at + 4)) << 16 |
                                    ThumbMoveImmediate(bytes, at)) +
                                   uint32_t(delta);
                // The registers and opcodes stay; only the immediates change.
                const uint16_t keep0 = Get16(bytes, at) & 0xFBF0,
                               keep1 = Get16(bytes, at + 2) & 0x8F00;
                const uint16_t keep2 = Get16(bytes, at + 4) & 0xFBF0,
                               keep3 = Get16(bytes, at + 6) & 0x8F00;
                ThumbMove(bytes, at, false, uint16_t(x));
                ThumbMove(bytes, at + 4, true, uint16_t(x >> 16));
                Put16(bytes, at, uint16_t((Get16(bytes, at) & 0x040F) | keep0));
                Put16(bytes, at + 2, uint16_t((Get16(bytes, at + 2) & 0x70FF) | keep1));
                Put16(bytes, at + 4, uint16_t((Get16(bytes, at + 4) & 0x040F) | keep2));
                Put16(bytes, at + 6, uint16_t((Get16(bytes, at + 6) & 0x70FF) | keep3));
                break;
            }
            case 5: {
                const uint32_t x = (uint32_t(ArmMoveImmediate(bytes, at + 4)) << 16 |
                                    ArmMoveImmediate(bytes, at)) +
                                   uint32_t(delta);
                const uint32_t keep0 = Get32(bytes, at) & 0xFFF0F000u;
                const uint32_t keep1 = Get32(bytes, at + 4) & 0xFFF0F000u;
                Put32(bytes, at, keep0 | uint32_t(x >> 12 & 0xF) << 16 | (x & 0xFFF));
                Put32(bytes, at + 4, keep1 | uint32_t(x >> 28) << 16 | (x >> 16 & 0xFFF));
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace pe32test
