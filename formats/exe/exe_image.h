// Executable images as firmware holds them, behind one view: PE32 (IA32,
// ARM), PE32+ (X64, AArch64) and TE, the stripped form EDK2 gives images
// that run in place (formats/records/image.h has the headers).
//
// The view gives the machine, the link address (ImageBase, 64 bits), where
// RVA 0 lies for an image whose first byte is at a given address, the
// image's size, its sections and base relocations, and whether its file is
// laid out flat (each section's data at its RVA, as an image needs to run
// where it sits). Rebasing, "is it linked here?", laying out flat, making a
// TE image and the loader use only the view.
//
// Every refusal is a FormatError whose text is one line, "<name>: <problem>",
// where name is what the caller passes (a file name, a place in a volume);
// nothing reads outside the bytes it is given, and a refused edit leaves its
// bytes unchanged.
//
// Example:
//
//     auto image = formats::ExeImage::Parse(bytes, "PlatformPei.efi");
//     if (!image.IsFlat()) bytes = formats::FlattenImage(bytes, "PlatformPei.efi");
//     formats::LinkImageAt(bytes, 0xFFF81000, "PlatformPei.efi"); // first byte there
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/base/error.h"
#include "formats/records/records.h"

namespace formats {

using records::kMachineAArch64;
using records::kMachineArmThumbMixed;
using records::kMachineIa32;
using records::kMachineX64;

using records::kRelocAbsolute;
using records::kRelocArmMov32;
using records::kRelocDir64;
using records::kRelocHigh;
using records::kRelocHighAdj;
using records::kRelocHighLow;
using records::kRelocLow;
using records::kRelocThumbMov32;

using records::kDirectoryBaseRelocation;
using records::kDirectoryDebug;
using records::kDirectorySecurity;

using records::kSubsystemEfiApplication;
using records::kSubsystemEfiBootServiceDriver;
using records::kSubsystemEfiRuntimeDriver;

using records::kSectionExecute;
using records::kSectionRead;
using records::kSectionWrite;

enum class ExeFormat : uint8_t { kPe32, kPe32Plus, kTe };

// "PE32", "PE32+", "TE".
const char* FormatName(ExeFormat format);
// "IA32", "X64", "ARM", "AArch64", or "machine 0x1234".
std::string MachineName(uint16_t machine);
// "HIGHLOW", "DIR64", "ARM_MOV32T" and so on, or the number ("9").
std::string RelocationTypeName(uint8_t type);
// "EFI boot-service driver" and so on, or "subsystem N".
std::string SubsystemName(uint16_t subsystem);

struct ExeSection {
    std::string name;             // up to 8 characters, as stored
    uint32_t virtual_address = 0; // RVA
    uint32_t virtual_size = 0;    // bytes in memory (0: raw_size)
    uint32_t raw_offset = 0;      // where the data is in this file (TE: PointerToRawData moved)
    uint32_t raw_size = 0;        // SizeOfRawData
    uint32_t characteristics = 0;
    uint32_t header_offset = 0; // file offset of the 40-byte section header

    // Bytes the section occupies in memory.
    uint32_t MemorySize() const { return virtual_size != 0 ? virtual_size : raw_size; }
    // Bytes copied from the file; the rest of MemorySize() is zero-filled.
    uint32_t LoadedRawSize() const { return raw_size < MemorySize() ? raw_size : MemorySize(); }
};

struct ExeDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct ExeRelocation {
    uint32_t rva = 0;          // page RVA + the entry's 12-bit offset
    uint8_t type = 0;          // kRelocAbsolute, kRelocHighLow, ...
    uint32_t entry_offset = 0; // where the 16-bit entry is stored in the file
};

// A parsed image. Everything in it has been checked against the file and
// the image size (see Parse).
struct ExeImage {
    ExeFormat format = ExeFormat::kPe32;
    uint32_t file_size = 0;
    uint16_t machine = 0;
    uint16_t subsystem = 0;
    uint32_t entry_point = 0;       // RVA; 0 when the image has none
    uint32_t base_of_code = 0;      // RVA
    uint64_t image_base = 0;        // where RVA 0 is linked to lie
    uint32_t image_base_offset = 0; // file offset of the ImageBase field (4 or 8 bytes)

    // PE32 and PE32+ only (zero in a TE image).
    uint32_t pe_offset = 0; // e_lfanew: the "PE\0\0" signature
    uint16_t characteristics = 0;
    uint32_t timestamp = 0;
    uint32_t optional_header_offset = 0;
    uint32_t section_alignment = 0;
    uint32_t file_alignment = 0;
    uint32_t checksum = 0;

    // TE only: the bytes of PE headers the TE header replaced.
    uint32_t stripped_size = 0;
    // File offset of the section table.
    uint32_t section_table_offset = 0;

    // SizeOfImage (TE: the end of the last section in memory).
    uint32_t size_of_image = 0;
    // The RVA at which the headers end (PE: SizeOfHeaders; TE: the end of
    // its section table, in RVA terms).
    uint32_t size_of_headers = 0;
    // Indexed as in a PE image (a TE image's two directories are put at
    // kDirectoryBaseRelocation and kDirectoryDebug).
    std::vector<ExeDirectory> directories;
    std::vector<ExeSection> sections; // in header order
    // The entries of every relocation block, ABSOLUTE ones included, in file
    // order. Each is of a type this image's machine uses and patches bytes
    // inside the image and, in a TE image, behind the TE header.
    std::vector<ExeRelocation> relocations;

    // Parses `file` and checks it:
    //  - "MZ" and "PE\0\0", a COFF header and a PE32 (0x10B) or PE32+
    //    (0x20B) optional header with at most 16 data directories; or "VZ"
    //    and a TE header whose StrippedSize exceeds its own 40 bytes;
    //  - headers, section table and every section's raw data inside the file
    //    ("truncated file" when the headers themselves are cut, "outside the
    //    file" for a section's data);
    //  - every section inside the image, above the headers, none overlapping;
    //  - the entry point and every data directory but the security one (a
    //    file offset) inside the image;
    //  - the relocation directory inside one section's raw data; its blocks
    //    inside the directory, each at least 8 bytes and a whole number of
    //    entries; each entry of a type the machine uses (IA32: HIGHLOW; X64
    //    and AArch64: HIGHLOW, DIR64; ARM: HIGHLOW, ARM_MOV32A, ARM_MOV32T;
    //    ABSOLUTE everywhere) and patching bytes inside the image.
    // The machine (beyond the relocation types it allows) and the subsystem
    // are reported, not checked: callers choose which they take.
    static ExeImage Parse(std::span<const uint8_t> file, const std::string& name);

    bool IsTe() const { return format == ExeFormat::kTe; }
    // Whether addresses in the image are 32 bits wide: a PE32 image, or a
    // TE image of a 32-bit machine (IA32, ARM).
    bool Is32Bit() const;

    // TE: StrippedSize - 40, the distance from an RVA to its file offset
    // (file offset = RVA - shift); 0 for PE32 and PE32+.
    uint32_t HeaderShift() const { return IsTe() ? stripped_size - 40 : 0; }
    // Where RVA 0 lies when the image's first byte is at `address`: the
    // address itself, or for a TE image address + 40 - StrippedSize.
    uint64_t RvaZeroAt(uint64_t address) const { return address - HeaderShift(); }
    // Whether the image is linked to run with its first byte at `address`.
    bool LinkedAt(uint64_t address) const { return image_base == RvaZeroAt(address); }

    // Whether the image says it cannot move: the COFF flag of a PE image, or
    // a TE image whose relocation directory is all zero.
    bool RelocationsStripped() const;

    // Whether every byte of the image in memory is where it is in the file
    // (RVA - HeaderShift()): each section's raw data starts at its RVA and
    // covers its memory size (no zero-fill), and the headers start at
    // offset 0. Such a file runs in place once rebased.
    bool IsFlat() const;

    ExeDirectory Directory(uint32_t index) const {
        return index < directories.size() ? directories[index] : ExeDirectory{};
    }
    // The section whose memory range holds `rva`, or null.
    const ExeSection* SectionAt(uint32_t rva) const;

    // Applies the relocations for `new_base` (where RVA 0 is to lie) to
    // `memory`, the image laid out by RVA (memory[rva] is the byte at that
    // RVA). Refused, with nothing changed, when memory is shorter than the
    // image, when the base moves and the image cannot (relocations stripped,
    // a 32-bit image above 4 GiB, an ARM pair that is not MOVW then MOVT).
    // Does not change the ImageBase field.
    void ApplyRelocations(std::span<uint8_t> memory, uint64_t new_base,
                          const std::string& name) const;
};

// Rebases a flat image file in place for `new_base` (where RVA 0 is to
// lie): applies its relocations and writes the new ImageBase. Refused, with
// the file unchanged, when it does not parse, is not flat, or cannot move.
// Returns the image as it was parsed before the move.
ExeImage RebaseImage(std::span<uint8_t> file, uint64_t new_base, const std::string& name);

// Links a flat image file in place to run with its first byte at `address`
// (RebaseImage for RvaZeroAt(address)). Returns the image as it was parsed
// before the move.
ExeImage LinkImageAt(std::span<uint8_t> file, uint64_t address, const std::string& name);

// The file rewritten in flat layout: each section's data moved to its RVA,
// its zero-fill written out as zero bytes, PointerToRawData and
// SizeOfRawData updated (SizeOfRawData rounded up to FileAlignment, never
// past the next section), the debug directory's file offsets updated, bytes
// behind the last section dropped. Refused for a file with a security
// directory (certificates sign the file as it is), whose FileAlignment is
// larger than its SectionAlignment, whose flat form would exceed 64 MiB,
// or a TE image that is not flat (its layout cannot change). A file
// already flat comes back as it is.
std::vector<uint8_t> FlattenImage(std::span<const uint8_t> file, const std::string& name);

// A TE image made of a flat PE32 or PE32+ image: the headers up to the
// section table replaced by a TE header (StrippedSize: the section table's
// offset; machine, entry point, BaseOfCode, ImageBase, the relocation and
// debug directories and the subsystem copied), the section table and
// everything behind it kept byte for byte, so that each RVA keeps its
// value. A PE image whose relocations are stripped gives a TE image without
// a relocation directory (which is how a TE image says so). Refused for a
// TE image, an image that is not flat, one whose
// SectionAlignment and FileAlignment differ, whose section count or
// subsystem does not fit a byte, or whose headers exceed 64 KiB.
std::vector<uint8_t> MakeTeImage(std::span<const uint8_t> pe, const std::string& name);

} // namespace formats
