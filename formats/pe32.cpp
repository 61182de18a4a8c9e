#include "formats/pe32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace formats {

namespace {

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kLfanewOffset = 0x3C;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kOptionalFixedSize = 96; // PE32 optional header before the directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxDirectories = 16;
constexpr uint32_t kRelocBlockHeaderSize = 8;
constexpr uint32_t kDebugEntrySize = 28;
// Flash is 16 MiB; no image that runs in place from it comes near this.
constexpr uint64_t kMaxFlatSize = 64u << 20;

uint16_t Get16(std::span<const uint8_t> b, uint64_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
uint32_t Get32(std::span<const uint8_t> b, uint64_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void Put32(std::span<uint8_t> b, uint64_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

bool Fail(std::string& error, const std::string& name, const std::string& problem) {
    error = name + ": " + problem;
    return false;
}

std::string SectionLabel(const Pe32Section& s, size_t index) {
    std::string label = "section " + std::to_string(index);
    if (!s.name.empty()) {
        label += " (" + s.name + ")";
    }
    return label;
}

std::string Printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && p[i] != 0; ++i) {
        s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '?';
    }
    return s;
}

// Reads and checks the relocation blocks of `dir`, which lies in `file` at
// `dir_offset`.
bool ReadRelocations(std::span<const uint8_t> file, uint32_t dir_offset,
                     const Pe32DataDirectory& dir, Pe32Image& image, const std::string& name,
                     std::string& error) {
    uint32_t at = 0;
    while (at < dir.size) {
        const uint64_t block = uint64_t(dir_offset) + at;
        if (dir.size - at < kRelocBlockHeaderSize) {
            return Fail(error, name,
                        "relocation block at RVA " + Hex(dir.rva + at) +
                            " outside the relocation directory (" + std::to_string(dir.size - at) +
                            " bytes left, a block header needs 8)");
        }
        const uint32_t page = Get32(file, block);
        const uint32_t size = Get32(file, block + 4);
        if (size < kRelocBlockHeaderSize || size % 2 != 0) {
            return Fail(error, name,
                        "relocation block at RVA " + Hex(dir.rva + at) + " has size " + Hex(size) +
                            " (at least 8 and even)");
        }
        if (size > dir.size - at) {
            return Fail(error, name,
                        "relocation block at RVA " + Hex(dir.rva + at) + " of " + Hex(size) +
                            " bytes outside the relocation directory (" + Hex(dir.size - at) +
                            " bytes left)");
        }
        for (uint32_t e = kRelocBlockHeaderSize; e < size; e += 2) {
            const uint16_t entry = Get16(file, block + e);
            Pe32Relocation r;
            r.type = uint8_t(entry >> 12);
            r.rva = page + (entry & 0x0FFFu);
            r.file_offset = uint32_t(block + e);
            if (r.type == kRelocHighLow) {
                if (uint64_t(page) + (entry & 0x0FFFu) + 4 > image.size_of_image) {
                    return Fail(error, name,
                                "relocation at RVA " + Hex(uint64_t(page) + (entry & 0x0FFFu)) +
                                    " writes outside the image (" + Hex(image.size_of_image) +
                                    " bytes)");
                }
            } else if (r.type != kRelocAbsolute) {
                return Fail(error, name,
                            "relocation type " + std::to_string(r.type) + " at RVA " +
                                Hex(uint64_t(page) + (entry & 0x0FFFu)) +
                                " not supported (only ABSOLUTE and HIGHLOW)");
            }
            image.relocations.push_back(r);
        }
        at += size;
    }
    return true;
}

} // namespace

const Pe32Section* Pe32Image::SectionAt(uint32_t rva) const {
    for (const Pe32Section& s : sections) {
        if (rva >= s.virtual_address &&
            uint64_t(rva) < uint64_t(s.virtual_address) + s.MemorySize()) {
            return &s;
        }
    }
    return nullptr;
}

std::string SubsystemName(uint16_t subsystem) {
    switch (subsystem) {
    case kSubsystemEfiApplication:
        return "EFI application";
    case kSubsystemEfiBootServiceDriver:
        return "EFI boot-service driver";
    case kSubsystemEfiRuntimeDriver:
        return "EFI runtime driver";
    default:
        return "subsystem " + std::to_string(subsystem);
    }
}

std::optional<Pe32Image> ParsePe32(std::span<const uint8_t> file, const std::string& name,
                                   std::string& error) {
    const uint64_t n = file.size();
    if (n < 2 || file[0] != 'M' || file[1] != 'Z') {
        Fail(error, name, "not a PE32 file: no MZ signature");
        return std::nullopt;
    }
    if (n < kDosHeaderSize) {
        Fail(error, name,
             "truncated file: " + std::to_string(n) + " bytes, the DOS header needs 64");
        return std::nullopt;
    }
    Pe32Image img;
    img.file_size = uint32_t(std::min<uint64_t>(n, UINT32_MAX));
    img.pe_offset = Get32(file, kLfanewOffset);
    const uint64_t pe = img.pe_offset;
    if (pe + 4 > n) {
        Fail(error, name,
             "truncated file: the PE signature at " + Hex(pe) + " is past its end (" +
                 std::to_string(n) + " bytes)");
        return std::nullopt;
    }
    if (std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) {
        Fail(error, name, "not a PE32 file: no PE signature at " + Hex(pe));
        return std::nullopt;
    }
    const uint64_t coff = pe + 4;
    if (coff + kCoffHeaderSize > n) {
        Fail(error, name, "truncated file: the COFF header at " + Hex(coff) + " is cut off");
        return std::nullopt;
    }
    img.machine = Get16(file, coff);
    const uint16_t section_count = Get16(file, coff + 2);
    img.timestamp = Get32(file, coff + 4);
    const uint16_t optional_size = Get16(file, coff + 16);
    img.characteristics = Get16(file, coff + 18);
    if (img.machine != kPeMachineI386) {
        Fail(error, name, "wrong machine " + Hex(img.machine) + " (IA32 is 0x14C)");
        return std::nullopt;
    }
    const uint64_t opt = coff + kCoffHeaderSize;
    img.optional_header_offset = uint32_t(opt);
    if (opt + 2 > n) {
        Fail(error, name, "truncated file: the optional header at " + Hex(opt) + " is cut off");
        return std::nullopt;
    }
    const uint16_t magic = Get16(file, opt);
    if (magic != kPe32Magic) {
        Fail(error, name,
             "not a PE32 file: optional header magic " + Hex(magic) +
                 (magic == kPe32PlusMagic ? " (PE32+)" : "") + ", PE32 is 0x10B");
        return std::nullopt;
    }
    if (optional_size < kOptionalFixedSize) {
        Fail(error, name,
             "optional header of " + std::to_string(optional_size) +
                 " bytes is too short for PE32 (96 before the data directories)");
        return std::nullopt;
    }
    if (opt + optional_size > n) {
        Fail(error, name,
             "truncated file: the optional header at " + Hex(opt) + " of " +
                 std::to_string(optional_size) + " bytes is cut off");
        return std::nullopt;
    }
    img.entry_point = Get32(file, opt + 16);
    img.image_base_offset = uint32_t(opt + 28);
    img.image_base = Get32(file, opt + 28);
    img.section_alignment = Get32(file, opt + 32);
    img.file_alignment = Get32(file, opt + 36);
    img.size_of_image = Get32(file, opt + 56);
    img.size_of_headers = Get32(file, opt + 60);
    img.checksum = Get32(file, opt + 64);
    img.subsystem = Get16(file, opt + 68);
    const uint32_t dir_count = Get32(file, opt + 92);
    if (dir_count > kMaxDirectories) {
        Fail(error, name,
             "optional header claims " + std::to_string(dir_count) +
                 " data directories (at most 16)");
        return std::nullopt;
    }
    if (kOptionalFixedSize + uint64_t(dir_count) * 8 > optional_size) {
        Fail(error, name,
             "optional header of " + std::to_string(optional_size) + " bytes cannot hold its " +
                 std::to_string(dir_count) + " data directories");
        return std::nullopt;
    }
    for (uint32_t i = 0; i < dir_count; ++i) {
        img.directories.push_back({Get32(file, opt + 96 + 8 * i), Get32(file, opt + 100 + 8 * i)});
    }

    // Section table and headers.
    const uint64_t table = opt + optional_size;
    const uint64_t table_end = table + uint64_t(section_count) * kSectionHeaderSize;
    if (table_end > n) {
        Fail(error, name,
             "truncated file: the section table of " + std::to_string(section_count) +
                 " entries at " + Hex(table) + " is cut off");
        return std::nullopt;
    }
    if (img.size_of_headers < table_end) {
        Fail(error, name,
             "SizeOfHeaders " + Hex(img.size_of_headers) +
                 " does not cover the section table, which ends at " + Hex(table_end));
        return std::nullopt;
    }
    if (img.size_of_headers > n) {
        Fail(error, name,
             "truncated file: SizeOfHeaders is " + Hex(img.size_of_headers) + ", the file " +
                 std::to_string(n) + " bytes");
        return std::nullopt;
    }
    if (img.size_of_image < img.size_of_headers) {
        Fail(error, name,
             "SizeOfImage " + Hex(img.size_of_image) + " is smaller than the headers (" +
                 Hex(img.size_of_headers) + ")");
        return std::nullopt;
    }
    for (uint16_t i = 0; i < section_count; ++i) {
        const uint64_t h = table + uint64_t(i) * kSectionHeaderSize;
        Pe32Section s;
        s.name = Printable(file.data() + h, 8);
        s.virtual_size = Get32(file, h + 8);
        s.virtual_address = Get32(file, h + 12);
        s.raw_size = Get32(file, h + 16);
        s.raw_offset = Get32(file, h + 20);
        s.characteristics = Get32(file, h + 36);
        s.header_offset = uint32_t(h);
        const std::string label = SectionLabel(s, i);
        if (s.raw_size != 0 && uint64_t(s.raw_offset) + s.raw_size > n) {
            Fail(error, name,
                 label + " raw data " + Hex(s.raw_offset) + "+" + Hex(s.raw_size) +
                     " outside the file (" + std::to_string(n) + " bytes)");
            return std::nullopt;
        }
        if (uint64_t(s.virtual_address) + s.MemorySize() > img.size_of_image) {
            Fail(error, name,
                 label + " at RVA " + Hex(s.virtual_address) + "+" + Hex(s.MemorySize()) +
                     " outside the image (SizeOfImage " + Hex(img.size_of_image) + ")");
            return std::nullopt;
        }
        if (s.MemorySize() != 0 && s.virtual_address < img.size_of_headers) {
            Fail(error, name,
                 label + " at RVA " + Hex(s.virtual_address) + " overlaps the headers (" +
                     Hex(img.size_of_headers) + " bytes)");
            return std::nullopt;
        }
        img.sections.push_back(s);
    }
    // Overlaps: in order of RVA, each section must end before the next one
    // with memory begins (sorting keeps this quick for any section count).
    std::vector<size_t> order;
    for (size_t i = 0; i < img.sections.size(); ++i) {
        if (img.sections[i].MemorySize() != 0) {
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return img.sections[a].virtual_address < img.sections[b].virtual_address ||
               (img.sections[a].virtual_address == img.sections[b].virtual_address && a < b);
    });
    for (size_t k = 1; k < order.size(); ++k) {
        const Pe32Section& a = img.sections[order[k - 1]];
        const Pe32Section& b = img.sections[order[k]];
        if (uint64_t(a.virtual_address) + a.MemorySize() > b.virtual_address) {
            const size_t i = std::min(order[k - 1], order[k]), j = std::max(order[k - 1], order[k]);
            Fail(error, name,
                 SectionLabel(img.sections[i], i) + " and " + SectionLabel(img.sections[j], j) +
                     " overlap");
            return std::nullopt;
        }
    }

    if (img.entry_point != 0 && img.entry_point >= img.size_of_image) {
        Fail(error, name,
             "entry point " + Hex(img.entry_point) + " outside the image (SizeOfImage " +
                 Hex(img.size_of_image) + ")");
        return std::nullopt;
    }
    for (uint32_t i = 0; i < dir_count; ++i) {
        const Pe32DataDirectory& d = img.directories[i];
        if (i == kDirectorySecurity || d.size == 0) {
            continue;
        }
        if (uint64_t(d.rva) + d.size > img.size_of_image) {
            Fail(error, name,
                 "data directory " + std::to_string(i) + " at RVA " + Hex(d.rva) + "+" +
                     Hex(d.size) + " outside the image (SizeOfImage " + Hex(img.size_of_image) +
                     ")");
            return std::nullopt;
        }
    }

    const Pe32DataDirectory reloc = img.Directory(kDirectoryBaseRelocation);
    if (reloc.size != 0) {
        const Pe32Section* s = img.SectionAt(reloc.rva);
        if (s == nullptr ||
            uint64_t(reloc.rva) + reloc.size > uint64_t(s->virtual_address) + s->LoadedRawSize()) {
            Fail(error, name,
                 "relocation directory at RVA " + Hex(reloc.rva) + "+" + Hex(reloc.size) +
                     " outside the file (not within one section's raw data)");
            return std::nullopt;
        }
        const uint32_t dir_offset = s->raw_offset + (reloc.rva - s->virtual_address);
        if (!ReadRelocations(file, dir_offset, reloc, img, name, error)) {
            return std::nullopt;
        }
    }
    return img;
}

bool ApplyRelocations(const Pe32Image& image, std::span<uint8_t> memory, uint32_t new_base,
                      const std::string& name, std::string& error) {
    if (memory.size() < image.size_of_image) {
        return Fail(error, name,
                    "image of " + Hex(image.size_of_image) + " bytes does not fit its buffer of " +
                        Hex(memory.size()) + " bytes");
    }
    const uint32_t delta = RelocationDelta(image, new_base);
    if (delta == 0) {
        return true;
    }
    if (image.characteristics & kImageFileRelocsStripped) {
        return Fail(error, name,
                    "relocations stripped: the image cannot move from " + Hex(image.image_base) +
                        " to " + Hex(new_base));
    }
    for (const Pe32Relocation& r : image.relocations) {
        if (r.type == kRelocHighLow) {
            uint32_t word;
            std::memcpy(&word, memory.data() + r.rva, 4);
            word += delta;
            std::memcpy(memory.data() + r.rva, &word, 4);
        }
    }
    return true;
}

bool IsFlatLayout(const Pe32Image& image) {
    for (const Pe32Section& s : image.sections) {
        if (s.MemorySize() == 0) {
            continue;
        }
        if (s.raw_offset != s.virtual_address || s.raw_size < s.MemorySize()) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<uint8_t>> FlattenPe32(std::span<const uint8_t> file,
                                                const std::string& name, std::string& error) {
    std::optional<Pe32Image> img = ParsePe32(file, name, error);
    if (!img) {
        return std::nullopt;
    }
    if (IsFlatLayout(*img)) {
        return std::vector<uint8_t>(file.begin(), file.end());
    }
    if (img->Directory(kDirectorySecurity).size != 0) {
        Fail(error, name, "cannot flatten a signed image (it has a security directory)");
        return std::nullopt;
    }
    if (img->file_alignment == 0 || img->file_alignment > img->section_alignment) {
        Fail(error, name,
             "cannot flatten: FileAlignment " + Hex(img->file_alignment) +
                 " is zero or larger than SectionAlignment " + Hex(img->section_alignment));
        return std::nullopt;
    }
    // The flat file ends where the last section's memory (rounded up to
    // FileAlignment) ends, and never before the headers.
    uint64_t end = img->size_of_headers;
    for (const Pe32Section& s : img->sections) {
        end = std::max<uint64_t>(end, uint64_t(s.virtual_address) + s.MemorySize());
    }
    const uint64_t fa = img->file_alignment;
    end = std::min<uint64_t>((end + fa - 1) / fa * fa, img->size_of_image);
    if (end > kMaxFlatSize) {
        Fail(error, name,
             "cannot flatten: the flat image would be " + Hex(end) + " bytes (more than 64 MiB)");
        return std::nullopt;
    }
    std::vector<uint8_t> out(end, 0);
    std::memcpy(out.data(), file.data(), img->size_of_headers);
    for (const Pe32Section& s : img->sections) {
        uint32_t new_raw_size = 0;
        if (s.MemorySize() != 0) {
            std::memcpy(out.data() + s.virtual_address, file.data() + s.raw_offset,
                        s.LoadedRawSize());
            // Round up to FileAlignment, but never into the next section.
            uint64_t limit = end;
            for (const Pe32Section& t : img->sections) {
                if (t.MemorySize() != 0 && t.virtual_address > s.virtual_address) {
                    limit = std::min<uint64_t>(limit, t.virtual_address);
                }
            }
            const uint64_t rounded = (uint64_t(s.MemorySize()) + fa - 1) / fa * fa;
            new_raw_size = uint32_t(std::min<uint64_t>(rounded, limit - s.virtual_address));
        }
        std::span<uint8_t> o(out);
        Put32(o, s.header_offset + 16, new_raw_size);
        Put32(o, s.header_offset + 20, new_raw_size != 0 ? s.virtual_address : 0);
    }
    // Debug directory entries carry the file offset of their data as well.
    const Pe32DataDirectory dbg = img->Directory(kDirectoryDebug);
    if (dbg.size != 0 && uint64_t(dbg.rva) + dbg.size <= out.size()) {
        std::span<uint8_t> o(out);
        for (uint64_t e = dbg.rva; e + kDebugEntrySize <= uint64_t(dbg.rva) + dbg.size;
             e += kDebugEntrySize) {
            const uint32_t data_rva = Get32(o, e + 20);
            if (data_rva != 0) {
                Put32(o, e + 24, data_rva);
            }
        }
    }
    // The result must itself be a sound flat image.
    std::optional<Pe32Image> check = ParsePe32(out, name, error);
    if (!check || !IsFlatLayout(*check)) {
        if (check) {
            Fail(error, name, "cannot flatten: sections do not fit their RVAs");
        }
        return std::nullopt;
    }
    return out;
}

bool RebasePe32InPlace(std::span<uint8_t> file, const std::string& name, uint32_t new_base,
                       std::string& error) {
    std::optional<Pe32Image> img = ParsePe32(file, name, error);
    if (!img) {
        return false;
    }
    if (!IsFlatLayout(*img)) {
        return Fail(error, name,
                    "not in flat layout (a section's file data is not at its RVA, or is "
                    "zero-filled in memory): flatten it first");
    }
    // In a flat file RVA equals file offset up to the end of the file; a
    // relocation in the alignment gap behind it has nothing to patch.
    for (const Pe32Relocation& r : img->relocations) {
        if (r.type == kRelocHighLow && uint64_t(r.rva) + 4 > file.size()) {
            return Fail(error, name,
                        "relocation at RVA " + Hex(r.rva) + " outside the file (" +
                            std::to_string(file.size()) + " bytes)");
        }
    }
    if (RelocationDelta(*img, new_base) != 0 && (img->characteristics & kImageFileRelocsStripped)) {
        return Fail(error, name,
                    "relocations stripped: the image cannot move from " + Hex(img->image_base) +
                        " to " + Hex(new_base));
    }
    const uint32_t delta = RelocationDelta(*img, new_base);
    for (const Pe32Relocation& r : img->relocations) {
        if (r.type == kRelocHighLow) {
            Put32(file, r.rva, Get32(file, r.rva) + delta);
        }
    }
    Put32(file, img->image_base_offset, new_base);
    return true;
}

} // namespace formats
