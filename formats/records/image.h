// The records of executable images as firmware holds them, exact to the
// byte: the PE/COFF headers of PE32 and PE32+ images, the TE header EDK2
// puts in their place for images that run in place, and the FSP
// information header and patch table of an FSP component. All fields are
// little-endian; host readers copy a record out of the bytes with memcpy
// (offsets in files need not be aligned) rather than reading fields by
// offset.
//
// Freestanding: <stdint.h> and <stddef.h> only.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace formats::records {

// ---------------------------------------------------------------- PE/COFF --

struct DosHeader {
    uint16_t e_magic; // "MZ"
    uint16_t e_cblp;
    uint16_t e_cp;
    uint16_t e_crlc;
    uint16_t e_cparhdr;
    uint16_t e_minalloc;
    uint16_t e_maxalloc;
    uint16_t e_ss;
    uint16_t e_sp;
    uint16_t e_csum;
    uint16_t e_ip;
    uint16_t e_cs;
    uint16_t e_lfarlc;
    uint16_t e_ovno;
    uint16_t e_res[4];
    uint16_t e_oemid;
    uint16_t e_oeminfo;
    uint16_t e_res2[10];
    uint32_t e_lfanew; // file offset of the "PE\0\0" signature
};
static_assert(sizeof(DosHeader) == 64);
static_assert(offsetof(DosHeader, e_lfanew) == 0x3C);

constexpr uint16_t kDosMagic = 0x5A4D;        // "MZ"
constexpr uint32_t kPeSignature = 0x00004550; // "PE\0\0"

// Follows the PE signature.
struct CoffFileHeader {
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
};
static_assert(sizeof(CoffFileHeader) == 20);
static_assert(offsetof(CoffFileHeader, SizeOfOptionalHeader) == 16);
static_assert(offsetof(CoffFileHeader, Characteristics) == 18);

constexpr uint16_t kMachineIa32 = 0x014C;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMachineArmThumbMixed = 0x01C2; // what EDK2's ARM images carry
constexpr uint16_t kMachineAArch64 = 0xAA64;

constexpr uint16_t kFileRelocsStripped = 0x0001;

struct DataDirectory {
    uint32_t VirtualAddress; // an RVA (the security directory: a file offset)
    uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8);

constexpr uint32_t kDirectoryExport = 0;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryResource = 2;
constexpr uint32_t kDirectoryException = 3;
constexpr uint32_t kDirectorySecurity = 4;
constexpr uint32_t kDirectoryBaseRelocation = 5;
constexpr uint32_t kDirectoryDebug = 6;
constexpr uint32_t kMaxDirectories = 16;

constexpr uint16_t kPe32Magic = 0x010B;
constexpr uint16_t kPe32PlusMagic = 0x020B;

// The PE32 optional header up to its data directories
// (NumberOfRvaAndSizes of them follow).
struct OptionalHeader32 {
    uint16_t Magic; // kPe32Magic
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint32_t BaseOfData;
    uint32_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
    uint32_t SizeOfStackReserve;
    uint32_t SizeOfStackCommit;
    uint32_t SizeOfHeapReserve;
    uint32_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(OptionalHeader32) == 96);
static_assert(offsetof(OptionalHeader32, AddressOfEntryPoint) == 16);
static_assert(offsetof(OptionalHeader32, ImageBase) == 28);
static_assert(offsetof(OptionalHeader32, SizeOfImage) == 56);
static_assert(offsetof(OptionalHeader32, Subsystem) == 68);
static_assert(offsetof(OptionalHeader32, NumberOfRvaAndSizes) == 92);

// The PE32+ optional header up to its data directories: no BaseOfData, a
// 64-bit ImageBase and 64-bit stack and heap sizes.
struct OptionalHeader64 {
    uint16_t Magic; // kPe32PlusMagic
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint64_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
    uint64_t SizeOfStackReserve;
    uint64_t SizeOfStackCommit;
    uint64_t SizeOfHeapReserve;
    uint64_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(OptionalHeader64) == 112);
static_assert(offsetof(OptionalHeader64, ImageBase) == 24);
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(OptionalHeader64, Subsystem) == 68);
static_assert(offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108);

// The fields both optional headers keep at the same offsets (up to
// BaseOfCode, and from SectionAlignment to DllCharacteristics).
static_assert(offsetof(OptionalHeader32, SectionAlignment) ==
              offsetof(OptionalHeader64, SectionAlignment));
static_assert(offsetof(OptionalHeader32, DllCharacteristics) ==
              offsetof(OptionalHeader64, DllCharacteristics));

constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;

struct SectionHeader {
    uint8_t Name[8]; // not terminated when 8 characters long
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, SizeOfRawData) == 16);
static_assert(offsetof(SectionHeader, PointerToRawData) == 20);
static_assert(offsetof(SectionHeader, Characteristics) == 36);

constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;

// A block of the base relocation directory: the entries (16 bits each, type
// in the top 4 bits, offset in the page in the low 12) follow.
struct BaseRelocationBlock {
    uint32_t PageRva;
    uint32_t SizeOfBlock; // header included
};
static_assert(sizeof(BaseRelocationBlock) == 8);

constexpr uint8_t kRelocAbsolute = 0;   // padding
constexpr uint8_t kRelocHigh = 1;       // high 16 bits of the delta into a 16-bit word
constexpr uint8_t kRelocLow = 2;        // low 16 bits of the delta into a 16-bit word
constexpr uint8_t kRelocHighLow = 3;    // the delta into a 32-bit word
constexpr uint8_t kRelocHighAdj = 4;    // HIGH with the next entry as an adjustment
constexpr uint8_t kRelocArmMov32 = 5;   // ARM MOVW/MOVT pair (32-bit instructions)
constexpr uint8_t kRelocThumbMov32 = 7; // Thumb-2 MOVW/MOVT pair (two halfwords each)
constexpr uint8_t kRelocDir64 = 10;     // the delta into a 64-bit word

struct DebugDirectoryEntry {
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Type;
    uint32_t SizeOfData;
    uint32_t AddressOfRawData; // RVA
    uint32_t PointerToRawData; // file offset
};
static_assert(sizeof(DebugDirectoryEntry) == 28);
static_assert(offsetof(DebugDirectoryEntry, AddressOfRawData) == 20);
static_assert(offsetof(DebugDirectoryEntry, PointerToRawData) == 24);

// --------------------------------------------------------------------- TE --

// The header of a TE image: it replaces the DOS, COFF and optional headers
// of a PE32 or PE32+ image (StrippedSize bytes, up to the section table),
// which follows it unchanged. RVAs keep their values: RVA r lies at file
// offset r - StrippedSize + sizeof(TeHeader). ImageBase is the PE image's,
// so an image whose TE header sits at address A is linked there when
// ImageBase == A + sizeof(TeHeader) - StrippedSize.
struct TeHeader {
    uint16_t Signature; // "VZ"
    uint16_t Machine;
    uint8_t NumberOfSections;
    uint8_t Subsystem;
    uint16_t StrippedSize;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint64_t ImageBase;
    DataDirectory BaseRelocation;
    DataDirectory Debug;
};
static_assert(sizeof(TeHeader) == 40);
static_assert(offsetof(TeHeader, StrippedSize) == 6);
static_assert(offsetof(TeHeader, ImageBase) == 16);
static_assert(offsetof(TeHeader, BaseRelocation) == 24);
static_assert(offsetof(TeHeader, Debug) == 32);

constexpr uint16_t kTeSignature = 0x5A56; // "VZ"

// -------------------------------------------------------------------- FSP --

// The FSP information header ("FSPH"), the data of the first (RAW) section
// of the first file of an FSP component's first volume. HeaderLength tells
// how much of it a given revision has; the fields behind it are newer.
struct FspInfoHeader {
    uint32_t Signature; // "FSPH"
    uint32_t HeaderLength;
    uint16_t Reserved1;
    uint8_t SpecVersion;
    uint8_t HeaderRevision;
    uint32_t ImageRevision;
    uint8_t ImageId[8];
    uint32_t ImageSize;
    uint32_t ImageBase;
    uint16_t ImageAttribute;
    uint16_t ComponentAttribute; // bits 15:12: the component type
    uint32_t CfgRegionOffset;
    uint32_t CfgRegionSize;
    uint32_t Reserved2;
    uint32_t TempRamInitEntryOffset;
    uint32_t Reserved3;
    uint32_t NotifyPhaseEntryOffset;
    uint32_t FspMemoryInitEntryOffset;
    uint32_t TempRamExitEntryOffset;
    uint32_t FspSiliconInitEntryOffset;
    uint32_t FspMultiPhaseSiInitEntryOffset;
    uint16_t ExtendedImageRevision;
    uint16_t Reserved4;
    uint32_t FspMultiPhaseMemInitEntryOffset;
    uint32_t FspSmmInitEntryOffset;
};
static_assert(sizeof(FspInfoHeader) == 88);
static_assert(offsetof(FspInfoHeader, ImageSize) == 0x18);
static_assert(offsetof(FspInfoHeader, ImageBase) == 0x1C);
static_assert(offsetof(FspInfoHeader, ComponentAttribute) == 0x22);

constexpr uint32_t kFspInfoSignature = 0x48505346; // "FSPH"

// Any header that follows the information header: a signature and a length.
struct FspCommonHeader {
    uint32_t Signature;
    uint32_t HeaderLength;
};
static_assert(sizeof(FspCommonHeader) == 8);

// The patch table ("FSPP"): PatchEntryNum 32-bit entries follow. Each
// names a 32-bit word of the component holding an address inside it.
struct FspPatchTable {
    uint32_t Signature; // "FSPP"
    uint16_t HeaderLength;
    uint8_t HeaderRevision;
    uint8_t Reserved;
    uint32_t PatchEntryNum;
};
static_assert(sizeof(FspPatchTable) == 12);

constexpr uint32_t kFspPatchSignature = 0x50505346; // "FSPP"

} // namespace formats::records
