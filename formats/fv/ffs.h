// FFS files and their sections: reading, building and checking them.
//
// File header (24 bytes; 32 with a 64-bit size when the large-file attribute
// is set): name GUID, header checksum, data checksum, type, attributes, a
// 24-bit size, state. Section header: a 24-bit size and a type (4 bytes); a
// size of 0xFFFFFF means a 32-bit size follows (8 bytes). Every size counts
// its own header. Sections start on 4-byte boundaries counted from the start
// of the file data.
//
// Errors in input are thrown as FormatError, whose text names the place and
// the problem.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/base/bytes.h"
#include "formats/base/error.h"
#include "formats/records/records.h"
#include "formats/base/text.h"

namespace formats {

// File types.
constexpr uint8_t kFileRaw = 0x01;
constexpr uint8_t kFileFreeform = 0x02;
constexpr uint8_t kFileSecurityCore = 0x03;
constexpr uint8_t kFilePeiCore = 0x04;
constexpr uint8_t kFileDxeCore = 0x05;
constexpr uint8_t kFilePeim = 0x06;
constexpr uint8_t kFileDriver = 0x07;
constexpr uint8_t kFileCombinedPeimDriver = 0x08;
constexpr uint8_t kFileApplication = 0x09;
constexpr uint8_t kFileMm = 0x0A;
constexpr uint8_t kFileVolumeImage = 0x0B;
constexpr uint8_t kFileCombinedMmDxe = 0x0C;
constexpr uint8_t kFileMmCore = 0x0D;
constexpr uint8_t kFileMmStandalone = 0x0E;
constexpr uint8_t kFileMmCoreStandalone = 0x0F;
constexpr uint8_t kFilePad = 0xF0;

// File attributes.
constexpr uint8_t kAttrLargeFile = 0x01;
constexpr uint8_t kAttrDataAlignment2 = 0x02; // alignments of 128 KiB and up
constexpr uint8_t kAttrFixed = 0x04;
constexpr uint8_t kAttrDataAlignment = 0x38; // bits 5:3
constexpr uint8_t kAttrChecksum = 0x40;      // data checksum kept; else 0xAA

// State bits, as set when polarity is 0 (stored inverted with polarity 1).
constexpr uint8_t kStateHeaderConstruction = 0x01;
constexpr uint8_t kStateHeaderValid = 0x02;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateMarkedForUpdate = 0x08;
constexpr uint8_t kStateDeleted = 0x10;
constexpr uint8_t kStateHeaderInvalid = 0x20;

constexpr uint8_t kNoDataChecksum = 0xAA;
constexpr size_t kFileHeaderSize = sizeof(records::FFS_FILE_HEADER);
constexpr size_t kLargeFileHeaderSize = sizeof(records::FFS_FILE_HEADER2);
constexpr uint32_t kMaxSmallFileSize = 0xFFFFFF;

// Section types.
constexpr uint8_t kSectionCompression = 0x01;
constexpr uint8_t kSectionGuidDefined = 0x02;
constexpr uint8_t kSectionDisposable = 0x03;
constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionPic = 0x11;
constexpr uint8_t kSectionTe = 0x12;
constexpr uint8_t kSectionDxeDepex = 0x13;
constexpr uint8_t kSectionVersion = 0x14;
constexpr uint8_t kSectionUserInterface = 0x15;
constexpr uint8_t kSectionCompatibility16 = 0x16;
constexpr uint8_t kSectionVolumeImage = 0x17;
constexpr uint8_t kSectionFreeformSubtypeGuid = 0x18;
constexpr uint8_t kSectionRaw = 0x19;
constexpr uint8_t kSectionPeiDepex = 0x1B;
constexpr uint8_t kSectionMmDepex = 0x1C;

// Compression section types.
constexpr uint8_t kCompressionNone = 0x00;
constexpr uint8_t kCompressionStandard = 0x01; // EFI (or Tiano) stream

// GUID-defined section attributes.
constexpr uint16_t kGuidedProcessingRequired = 0x01;
constexpr uint16_t kGuidedAuthStatusValid = 0x02;

// Depex opcodes.
constexpr uint8_t kDepexPush = 0x02;
constexpr uint8_t kDepexAnd = 0x03;
constexpr uint8_t kDepexEnd = 0x08;

// The LZMA GUID-defined section {EE4E5898-3914-4259-9D6E-DC7BD79403CF}.
constexpr EFI_GUID kLzmaSectionGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
// The file a volume-top file (reset vector) must keep at the volume's end.
constexpr EFI_GUID kVolumeTopFileGuid = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};
// The PEI apriori file, listing the PEIMs dispatched first.
constexpr EFI_GUID kPeiAprioriGuid = {
    0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};

// ---------------------------------------------------------------- files --

struct FileHeader {
    EFI_GUID name = {};
    uint8_t header_checksum = 0;
    uint8_t data_checksum = 0;
    uint8_t type = 0;
    uint8_t attributes = 0;
    uint8_t state = 0;
    uint64_t size = 0;      // the whole file, header included
    size_t header_size = 0; // 24 or 32
};

// The header at the start of `file`; nullopt when fewer bytes than the
// header form needs are there. Sizes are not checked against anything.
std::optional<FileHeader> ReadFileHeader(ByteView file);

// The alignment of a file's data that its attributes ask for (8 at least:
// every file starts on an 8-byte boundary).
uint32_t FileDataAlignment(uint8_t attributes);
// Alignment attribute bits for the smallest alignment >= `alignment` (which
// is at most 16 MiB).
uint8_t AlignmentAttributes(uint32_t alignment);

// Header checksum over the header bytes with state and data checksum taken
// as 0, and the data checksum as stored for these data (0xAA unless the
// checksum attribute is set).
uint8_t ComputeHeaderChecksum(ByteView header);
uint8_t ComputeDataChecksum(uint8_t attributes, ByteView data);
// Both checksums of a whole file as stored.
bool HeaderChecksumOk(ByteView file, const FileHeader& h);
bool DataChecksumOk(ByteView file, const FileHeader& h);

// The stored state byte of a valid file (header and data valid).
uint8_t ValidFileState(bool erase_polarity);
// Whether a stored state marks the file as in use: header and data valid,
// not deleted, header not invalid (bits read with the polarity undone).
bool FileStateInUse(uint8_t state, bool erase_polarity);

// A complete file: header (the large form when the whole file exceeds
// 0xFFFFFF bytes and `allow_large`; otherwise such a size is an error),
// checksums, valid state, then the data.
Bytes BuildFile(const EFI_GUID& name, uint8_t type, uint8_t attributes, ByteView data,
                bool erase_polarity, bool allow_large);
// A file's data with its header rebuilt around it (size, checksums) keeping
// its name, type, state and attributes (the large-file bit follows the size).
Bytes RebuildFile(const FileHeader& old, ByteView data, bool allow_large);
// A pad file of exactly `size` bytes (>= 24): name all ones, type pad, no
// attributes, data in the erased value.
Bytes BuildPadFile(size_t size, bool erase_polarity);

// ------------------------------------------------------------- sections --

struct Section {
    size_t offset = 0;      // of the header, inside the area that was parsed
    size_t size = 0;        // header included
    size_t header_size = 0; // 4 or 8 (+20 for GUID-defined, +5 for compression)
    uint8_t type = 0;
    // GUID-defined sections.
    EFI_GUID guid = {};
    uint16_t data_offset = 0; // from the section's start
    uint16_t guided_attributes = 0;
    // Compression sections.
    uint32_t uncompressed_length = 0;
    uint8_t compression_type = 0;

    size_t data_start() const { return offset + header_size; }
    size_t data_size() const { return size - header_size; }
};

// The sections of a file's data (or of a section's data): each on a 4-byte
// boundary, sizes inside the area. Throws FormatError naming `place` and the
// section's offset for a size past the area or smaller than its header.
std::vector<Section> ParseSections(ByteView area, const std::string& place);

// A section of `type` around `data` (the 8-byte header form when needed).
Bytes BuildSection(uint8_t type, ByteView data);
// A GUID-defined section: header, GUID, DataOffset, Attributes, data.
Bytes BuildGuidSection(const EFI_GUID& guid, uint16_t attributes, ByteView data);
// Appends `section` to a section area, first padding the area with zeros to
// a 4-byte boundary.
void AppendSection(Bytes& area, ByteView section);

// A UCS-2 string (user-interface and version sections), read up to its
// terminator or the end, as UTF-8; control characters are shown as '?'.
std::string ReadUcs2(ByteView data);
Bytes Ucs2(const std::string& text); // with the terminating zero

// A PEI depex that waits for every GUID of the list (PUSH... AND... END);
// an empty list gives no bytes (no depex section is made then).
Bytes BuildDepex(const std::vector<EFI_GUID>& ppis);

} // namespace formats
