// Firmware volumes: the header, the files in it, and laying files out again
// after an edit (8-byte file boundaries, data alignment by pad files, erased
// free space behind the last file, a volume-top file kept at the end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/fv/ffs.h"

namespace formats {

// File systems: FFS2 (sizes up to 16 MiB) and FFS3 (large files too).
constexpr EFI_GUID kFfs2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr EFI_GUID kFfs3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

constexpr uint32_t kFvbErasePolarity = 0x00000800;
constexpr uint32_t kFvbAlignmentMask = 0x001F0000; // log2 of the volume's alignment
constexpr size_t kFvHeaderMinSize = records::kFvHeaderMinSize;

struct VolumeHeader {
    EFI_GUID file_system = {};
    uint64_t length = 0;
    uint32_t attributes = 0;
    uint16_t header_length = 0;
    uint16_t checksum = 0;
    uint16_t ext_header_offset = 0;
    uint8_t revision = 0;
    bool checksum_ok = false;
    std::optional<EFI_GUID> name; // from the extended header
    uint32_t ext_header_size = 0;
    size_t files_start = 0; // first file: behind the (extended) header, 8-aligned

    bool erase_polarity() const { return (attributes & kFvbErasePolarity) != 0; }
    uint8_t erased() const { return erase_polarity() ? 0xFF : 0x00; }
    bool ffs3() const { return SameGuid(file_system, kFfs3Guid); }
    bool ffs() const { return ffs3() || SameGuid(file_system, kFfs2Guid); }
};

// The alignment a volume's attributes give it (and every file in it at
// most), in bytes.
inline uint32_t VolumeAlignment(uint32_t attributes) {
    return 1u << ((attributes & kFvbAlignmentMask) >> 16);
}

// Whether `bytes` start with something that looks like a volume header
// ("_FVH" at its place, a length of at least the header): a hint for
// scanning, not a check.
bool LooksLikeVolume(ByteView bytes);

// The header of the volume that starts at bytes[0]. Throws FormatError naming
// `place` when the signature is missing, the length runs past `bytes`, or a
// header length or extended header runs past the volume. A bad header
// checksum is not an error (checksum_ok says it).
VolumeHeader ReadVolumeHeader(ByteView bytes, const std::string& place);

// Recomputes the header checksum in place.
void FixVolumeChecksum(Bytes& volume, size_t header_length);

struct VolumeFile {
    size_t offset = 0; // from the volume's start
    FileHeader header;
    bool header_checksum_ok = false;
    bool data_checksum_ok = false;
    bool in_use = false; // state: valid, not deleted

    uint64_t end() const { return offset + header.size; }
    size_t data_offset() const { return offset + header.header_size; }
    bool pad() const { return header.type == kFilePad; }
};

struct VolumeContents {
    VolumeHeader header;
    std::vector<VolumeFile> files;
    size_t free_start = 0;             // behind the last file, 8-aligned (volume end at most)
    std::vector<std::string> problems; // found, not fatal
};

// The files of a volume, walked from its first file to the erased space
// behind the last. A file header that claims a size past the volume or
// smaller than itself ends the walk with a problem; bad checksums, and bytes
// behind the last file that are not erased, are problems too.
VolumeContents ReadVolume(ByteView volume, const std::string& place);

// The volume's bytes with `files` (whole files; pad files are made here and
// should not be given) laid out from offset `start` on: each on an 8-byte
// boundary, with a pad file in front where its data alignment needs one, and
// erased bytes behind the last up to the end. A volume-top file goes last,
// ending at the volume's end. Bytes before `start` are kept. Throws
// FormatError naming `place` when the files do not fit.
Bytes LayOutFiles(ByteView volume, const VolumeHeader& header, size_t start,
                  const std::vector<Bytes>& files, const std::string& place);

// Offsets at which LayOutFiles puts each of `files`; `end_out` receives
// where the free space behind them begins, which is past the volume's length
// when they do not fit. Throws FormatError for a file without a whole header.
std::vector<size_t> PlanLayout(const VolumeHeader& header, size_t start,
                               const std::vector<Bytes>& files, size_t* end_out = nullptr);

} // namespace formats
