// The layout of an image file: flat or not, laying it out flat, and the TE
// form of a flat PE32 or PE32+ image.
#include <algorithm>
#include <cstdint>

#include "formats/exe/exe_image.h"
#include "formats/base/bytes.h"
#include "formats/base/text.h"
#include "formats/exe/exe_internal.h"

namespace formats {

namespace {

namespace r = records;

// Flash is 16 MiB; no image that runs in place from it comes near this.
constexpr uint64_t kMaxFlatSize = 64u << 20;

[[noreturn]] void Fail(const std::string& name, const std::string& problem) {
    throw FormatError(name + ": " + problem);
}

} // namespace

bool ExeImage::IsFlat() const {
    const uint32_t shift = HeaderShift();
    for (const ExeSection& s : sections) {
        if (s.MemorySize() == 0) {
            continue;
        }
        if (uint64_t(s.raw_offset) + shift != s.virtual_address || s.raw_size < s.MemorySize()) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> FlattenImage(std::span<const uint8_t> file, const std::string& name) {
    const ExeImage img = ExeImage::Parse(file, name);
    if (img.IsFlat()) {
        return std::vector<uint8_t>(file.begin(), file.end());
    }
    if (img.IsTe()) {
        Fail(name, "cannot flatten a TE image (its sections' file data stay where they are)");
    }
    if (img.Directory(r::kDirectorySecurity).size != 0) {
        Fail(name, "cannot flatten a signed image (it has a security directory)");
    }
    if (img.file_alignment == 0 || img.file_alignment > img.section_alignment) {
        Fail(name, "cannot flatten: FileAlignment " + Hex(img.file_alignment) +
                       " is zero or larger than SectionAlignment " + Hex(img.section_alignment));
    }
    // The flat file ends where the last section's memory (rounded up to
    // FileAlignment) ends, and never before the headers.
    uint64_t end = img.size_of_headers;
    for (const ExeSection& s : img.sections) {
        end = std::max<uint64_t>(end, uint64_t(s.virtual_address) + s.MemorySize());
    }
    const uint64_t fa = img.file_alignment;
    end = std::min<uint64_t>((end + fa - 1) / fa * fa, img.size_of_image);
    if (end > kMaxFlatSize) {
        Fail(name,
             "cannot flatten: the flat image would be " + Hex(end) + " bytes (more than 64 MiB)");
    }
    std::vector<uint8_t> out(end, 0);
    std::span<uint8_t> o(out);
    std::copy_n(file.begin(), img.size_of_headers, out.begin());
    for (const ExeSection& s : img.sections) {
        uint32_t new_raw_size = 0;
        if (s.MemorySize() != 0) {
            if (s.LoadedRawSize() != 0) { // else raw_offset may be anything
                std::copy_n(file.begin() + s.raw_offset, s.LoadedRawSize(),
                            out.begin() + s.virtual_address);
            }
            // Round up to FileAlignment, but never into the next section.
            uint64_t limit = end;
            for (const ExeSection& t : img.sections) {
                if (t.MemorySize() != 0 && t.virtual_address > s.virtual_address) {
                    limit = std::min<uint64_t>(limit, t.virtual_address);
                }
            }
            const uint64_t rounded = (uint64_t(s.MemorySize()) + fa - 1) / fa * fa;
            new_raw_size = uint32_t(std::min<uint64_t>(rounded, limit - s.virtual_address));
        }
        auto header = ReadRecord<r::SectionHeader>(o, s.header_offset);
        header.SizeOfRawData = new_raw_size;
        header.PointerToRawData = new_raw_size != 0 ? s.virtual_address : 0;
        WriteRecord(o, s.header_offset, header);
    }
    // Debug directory entries carry the file offset of their data as well.
    const ExeDirectory dbg = img.Directory(r::kDirectoryDebug);
    if (dbg.size != 0 && uint64_t(dbg.rva) + dbg.size <= out.size()) {
        for (uint64_t e = dbg.rva;
             e + sizeof(r::DebugDirectoryEntry) <= uint64_t(dbg.rva) + dbg.size;
             e += sizeof(r::DebugDirectoryEntry)) {
            auto entry = ReadRecord<r::DebugDirectoryEntry>(o, e);
            if (entry.AddressOfRawData != 0) {
                entry.PointerToRawData = entry.AddressOfRawData;
                WriteRecord(o, e, entry);
            }
        }
    }
    // The result must itself be a sound flat image.
    if (!ExeImage::Parse(out, name).IsFlat()) {
        Fail(name, "cannot flatten: sections do not fit their RVAs");
    }
    return out;
}

std::vector<uint8_t> MakeTeImage(std::span<const uint8_t> pe, const std::string& name) {
    const ExeImage img = ExeImage::Parse(pe, name);
    if (img.IsTe()) {
        Fail(name, "already a TE image");
    }
    if (!img.IsFlat()) {
        Fail(name, "cannot make a TE image: not in flat layout (lay it out flat first)");
    }
    if (img.section_alignment != img.file_alignment) {
        Fail(name, "cannot make a TE image: SectionAlignment " + Hex(img.section_alignment) +
                       " and FileAlignment " + Hex(img.file_alignment) + " differ");
    }
    if (img.sections.size() > 0xFF || img.subsystem > 0xFF) {
        Fail(name, "cannot make a TE image: " + std::to_string(img.sections.size()) +
                       " sections and subsystem " + std::to_string(img.subsystem) +
                       " must each fit a byte");
    }
    const uint32_t stripped = img.section_table_offset;
    if (stripped > 0xFFFF) {
        Fail(name, "cannot make a TE image: the headers before the section table take " +
                       Hex(stripped) + " bytes (at most 0xFFFF)");
    }
    r::TeHeader te{};
    te.Signature = r::kTeSignature;
    te.Machine = img.machine;
    te.NumberOfSections = uint8_t(img.sections.size());
    te.Subsystem = uint8_t(img.subsystem);
    te.StrippedSize = uint16_t(stripped);
    te.AddressOfEntryPoint = img.entry_point;
    te.BaseOfCode = img.base_of_code;
    te.ImageBase = img.image_base;
    const ExeDirectory reloc = img.Directory(r::kDirectoryBaseRelocation);
    const ExeDirectory debug = img.Directory(r::kDirectoryDebug);
    te.BaseRelocation = {reloc.rva, reloc.size};
    te.Debug = {debug.rva, debug.size};
    // A TE image whose relocation directory is all zero counts as stripped
    // (it has no flag for it): an image that may not move gets one, and one
    // that may move but has nothing to patch says so with an empty directory
    // at the end of the image.
    if (img.RelocationsStripped()) {
        te.BaseRelocation = {0, 0};
    } else if (reloc.rva == 0 && reloc.size == 0) {
        te.BaseRelocation.VirtualAddress = img.size_of_image - sizeof(r::BaseRelocationBlock);
    }
    std::vector<uint8_t> out(sizeof te + (pe.size() - stripped));
    WriteRecord(std::span<uint8_t>(out), 0, te);
    std::copy(pe.begin() + stripped, pe.end(), out.begin() + sizeof te);
    // The TE header must have kept every RVA where it was.
    if (!ExeImage::Parse(out, name).IsFlat()) {
        Fail(name, "cannot make a TE image: its sections would not lie at their RVAs");
    }
    return out;
}

} // namespace formats
