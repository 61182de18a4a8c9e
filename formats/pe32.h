// IA32 PE32 images: parse and check the headers of an image file, list its
// base relocations, apply them for a new base, and bring an image into the
// flat layout in which a firmware volume can hold it to run in place.
//
// Every function that can refuse its input returns nothing (or false) and
// sets `error` to one line, "<name>: <problem>", where name is the file name
// the caller passes; no function throws on bad input or reads outside the
// bytes it is given.
//
// Example:
//
//     std::string error;
//     auto image = formats::ParsePe32(bytes, "PlatformPei.efi", error);
//     if (!image) { std::cerr << error << "\n"; return 2; }
//     if (!formats::IsFlatLayout(*image)) { ... formats::FlattenPe32(...) ... }
//     formats::RebasePe32InPlace(bytes, "PlatformPei.efi", 0xFFF81000, error);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace formats {

constexpr uint16_t kPeMachineI386 = 0x014C;
constexpr uint16_t kPe32Magic = 0x010B;
constexpr uint16_t kPe32PlusMagic = 0x020B;

constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;

// Indices of the data directories read here.
constexpr uint32_t kDirectoryBaseRelocation = 5;
constexpr uint32_t kDirectoryDebug = 6;
constexpr uint32_t kDirectorySecurity = 4; // a file offset, not an RVA

// Base relocation types accepted.
constexpr uint8_t kRelocAbsolute = 0; // padding, nothing to do
constexpr uint8_t kRelocHighLow = 3;  // add the base delta to the 32-bit word

// COFF characteristics.
constexpr uint16_t kImageFileRelocsStripped = 0x0001;

// Section characteristics.
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;

struct Pe32Section {
    std::string name;             // up to 8 characters, as stored
    uint32_t virtual_address = 0; // RVA
    uint32_t virtual_size = 0;    // bytes in memory (0: raw_size)
    uint32_t raw_offset = 0;      // PointerToRawData
    uint32_t raw_size = 0;        // SizeOfRawData
    uint32_t characteristics = 0;
    uint32_t header_offset = 0; // file offset of the 40-byte section header

    // Bytes the section occupies in memory.
    uint32_t MemorySize() const { return virtual_size != 0 ? virtual_size : raw_size; }
    // Bytes copied from the file; the rest of MemorySize() is zero-filled.
    uint32_t LoadedRawSize() const { return raw_size < MemorySize() ? raw_size : MemorySize(); }
};

struct Pe32DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct Pe32Relocation {
    uint32_t rva = 0;         // page RVA + the entry's 12-bit offset
    uint8_t type = 0;         // kRelocAbsolute or kRelocHighLow
    uint32_t file_offset = 0; // where the 16-bit entry is stored in the file
};

// A parsed image. Everything in it has been checked against the file size
// and the image size (see ParsePe32).
struct Pe32Image {
    uint32_t file_size = 0;
    uint32_t pe_offset = 0; // e_lfanew: the "PE\0\0" signature
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint32_t timestamp = 0;
    uint32_t optional_header_offset = 0;
    uint16_t subsystem = 0;
    uint32_t entry_point = 0; // RVA; 0 when the image has none
    uint32_t image_base = 0;
    uint32_t image_base_offset = 0; // file offset of the ImageBase field
    uint32_t section_alignment = 0;
    uint32_t file_alignment = 0;
    uint32_t size_of_image = 0;
    uint32_t size_of_headers = 0;
    uint32_t checksum = 0;
    std::vector<Pe32DataDirectory> directories; // NumberOfRvaAndSizes entries
    std::vector<Pe32Section> sections;          // in header order
    // The entries of every relocation block, ABSOLUTE ones included, in file
    // order. Each HIGHLOW target lies inside the image.
    std::vector<Pe32Relocation> relocations;

    Pe32DataDirectory Directory(uint32_t index) const {
        return index < directories.size() ? directories[index] : Pe32DataDirectory{};
    }
    // The section whose memory range holds `rva`, or null.
    const Pe32Section* SectionAt(uint32_t rva) const;
};

// A description of a subsystem value: "EFI boot-service driver" and so on,
// or "subsystem N".
std::string SubsystemName(uint16_t subsystem);

// Parses `file` and checks it:
//  - DOS header with "MZ", "PE\0\0" at e_lfanew, COFF header, machine 0x14C,
//    optional header with magic 0x10B, at most 16 data directories;
//  - headers, section table and every section's raw data inside the file
//    ("truncated file" when the headers themselves are cut, "outside the
//    file" for a section's data);
//  - every section inside SizeOfImage, above the headers, none overlapping;
//  - the entry point and every data directory but the security one (a file
//    offset) inside the image;
//  - the relocation directory inside one section's raw data; its blocks
//    inside the directory, each at least 8 bytes and a whole number of
//    entries; only ABSOLUTE and HIGHLOW entries; each HIGHLOW word inside
//    the image.
// The subsystem is reported, not checked: callers choose which they take.
std::optional<Pe32Image> ParsePe32(std::span<const uint8_t> file, const std::string& name,
                                   std::string& error);

// The base delta a move from image.image_base to `new_base` adds to each
// HIGHLOW word.
inline uint32_t RelocationDelta(const Pe32Image& image, uint32_t new_base) {
    return new_base - image.image_base;
}

// Applies the HIGHLOW relocations for `new_base` to `memory`, the image laid
// out by RVA (memory[rva] is the byte at that RVA). False, with `error`
// set and nothing changed, when memory is shorter than SizeOfImage, or when
// the base moves and the image says its relocations were stripped.
// Does not change the ImageBase field.
bool ApplyRelocations(const Pe32Image& image, std::span<uint8_t> memory, uint32_t new_base,
                      const std::string& name, std::string& error);

// Whether every byte of the image in memory is where it is in the file:
// each section's raw data starts at its RVA and covers its memory size (no
// zero-fill), and the headers start at offset 0. Such a file runs in place
// once rebased.
bool IsFlatLayout(const Pe32Image& image);

// The file rewritten in flat layout: each section's data moved to its RVA,
// its zero-fill written out as zero bytes, PointerToRawData and
// SizeOfRawData updated (SizeOfRawData rounded up to FileAlignment, never
// past the next section), the debug directory's file offsets updated, bytes
// behind the last section dropped. Refused for a file with a security
// directory (certificates sign the file as it is), whose FileAlignment is
// larger than its SectionAlignment, or whose flat form would exceed 64 MiB.
// A file already flat comes back as it is.
std::optional<std::vector<uint8_t>> FlattenPe32(std::span<const uint8_t> file,
                                                const std::string& name, std::string& error);

// Rebases a flat-layout image file in place for `new_base`: applies its
// relocations and writes the new ImageBase. False, with `error` set and the
// file unchanged, when it does not parse, is not flat, or cannot move.
bool RebasePe32InPlace(std::span<uint8_t> file, const std::string& name, uint32_t new_base,
                       std::string& error);

} // namespace formats
