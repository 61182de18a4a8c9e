// Small IA32 PE32 images for tests: sections of given bytes at given RVAs, a
// relocation section built from blocks, header fields that tests may then
// damage by offset.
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
constexpr uint32_t kSectionTable = kOpt + 224;

struct ImageSpec {
    uint16_t machine = 0x14C;
    uint16_t magic = 0x10B;
    uint16_t subsystem = 11;
    uint32_t image_base = 0;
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
    uint32_t count = uint32_t(spec.sections.size()) + (spec.relocs.empty() ? 0 : 1);
    const uint32_t headers = AlignUp(kSectionTable + 40 * count, a);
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
    Put16(f, kCoff + 16, 224);
    Put16(f, kCoff + 18, 0x2102); // executable, 32-bit, DLL
    Put16(f, kOpt, spec.magic);
    Put32(f, kOpt + 16, spec.entry);
    Put32(f, kOpt + 28, spec.image_base);
    Put32(f, kOpt + 32, a);
    Put32(f, kOpt + 36, a);
    Put32(f, kOpt + 56, AlignUp(image_end, a));
    Put32(f, kOpt + 60, headers);
    Put16(f, kOpt + 68, spec.subsystem);
    Put32(f, kOpt + 92, 16);
    for (size_t i = 0; i < spec.sections.size(); ++i) {
        const SectionSpec& s = spec.sections[i];
        const size_t h = kSectionTable + 40 * i;
        std::memcpy(f.data() + h, s.name.data(), std::min<size_t>(8, s.name.size()));
        Put32(f, h + 8, s.virtual_size);
        Put32(f, h + 12, s.rva);
        Put32(f, h + 16, AlignUp(uint32_t(s.data.size()), a));
        Put32(f, h + 20, s.data.empty() ? 0 : raw_offsets[i]);
        Put32(f, h + 36, s.characteristics);
        std::memcpy(f.data() + raw_offsets[i], s.data.data(), s.data.size());
        if (s.name == ".reloc") {
            Put32(f, kOpt + 96 + 8 * 5, s.rva);
            Put32(f, kOpt + 100 + 8 * 5, s.virtual_size);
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

} // namespace pe32test
