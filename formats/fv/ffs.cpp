/*
 * Reads, checks and builds FFS file headers and the sections inside file data. Every built file
 * goes through Header, which sizes the small or large header, computes the checksums over the
 * finished header bytes and appends the data. BuildFile gives it the valid state, RebuildFile
 * keeps the old one, and BuildPadFile makes a pad. ParseSections walks an area one 4-byte-aligned
 * header after another, in the layout that BuildSection, BuildGuidSection and AppendSection write.
 */
#include "formats/fv/ffs.h"
#include "formats/base/text.h"

#include <cstdio>
#include <cstring>

namespace formats {

// ---------------------------------------------------------------- files --

std::optional<FileHeader> ReadFileHeader(ByteView file) {
    if (file.size() < kFileHeaderSize) {
        return std::nullopt;
    }
    auto r = ReadRecord<records::FFS_FILE_HEADER>(file);
    FileHeader h;
    h.name = r.Name;
    h.header_checksum = r.HeaderChecksum;
    h.data_checksum = r.FileChecksum;
    h.type = r.Type;
    h.attributes = r.Attributes;
    h.state = r.State;
    h.header_size = kFileHeaderSize;
    h.size = records::Size24(r.Size);
    // With the large-file attribute, the 64-bit ExtendedSize after the 24-byte header replaces the
    // 24-bit size, so 32 bytes must be present.
    if (h.attributes & kAttrLargeFile) {
        if (file.size() < kLargeFileHeaderSize) {
            return std::nullopt;
        }
        h.header_size = kLargeFileHeaderSize;
        h.size = ReadRecord<records::FFS_FILE_HEADER2>(file).ExtendedSize;
    }
    return h;
}

uint32_t FileDataAlignment(uint8_t attributes) {
    static constexpr uint32_t kSmall[8] = {8, 16, 128, 512, 1024, 4096, 32768, 65536};
    // Bits 5:3 pick one of eight alignments; e.g. attributes 0x28 give index 5, which is 4096
    // bytes.
    unsigned index = (attributes & kAttrDataAlignment) >> 3;
    if (attributes & kAttrDataAlignment2) {
        // With the second alignment bit set, the same index counts doublings from 128 KiB: index 0
        // is 0x20000, index 7 is 16 MiB.
        return 0x20000u << index; // 128 KiB .. 16 MiB
    }
    return kSmall[index];
}

uint8_t AlignmentAttributes(uint32_t alignment) {
    // The smallest encodable alignment not below `alignment` wins, searching the small table
    // first. 4096 gives 0x28; 0x30000 passes the whole small table and takes large index 1
    // (0x40000) as 0x0A. Anything above 16 MiB gets the 16 MiB bits.
    for (uint8_t index = 0; index < 8; ++index) {
        if (FileDataAlignment(uint8_t(index << 3)) >= alignment) {
            return uint8_t(index << 3);
        }
    }
    for (uint8_t index = 0; index < 8; ++index) {
        if ((0x20000u << index) >= alignment) {
            return uint8_t(index << 3 | kAttrDataAlignment2);
        }
    }
    return uint8_t(7 << 3 | kAttrDataAlignment2);
}

uint8_t ComputeHeaderChecksum(ByteView header) {
    uint8_t sum = 0;
    for (size_t i = 0; i < header.size(); ++i) {
        if (i == 16 || i == 17 || i == 23) {
            continue; // the checksum itself, the data checksum, the state
        }
        sum = uint8_t(sum + header[i]);
    }
    // The result is the two's complement of the byte sum, so the counted bytes plus the stored
    // checksum add to 0 mod 256. In a 32-byte header the ExtendedSize bytes are counted too.
    return uint8_t(0x100 - sum);
}

uint8_t ComputeDataChecksum(uint8_t attributes, ByteView data) {
    if (!(attributes & kAttrChecksum)) {
        return kNoDataChecksum;
    }
    uint8_t sum = 0;
    for (uint8_t b : data) {
        sum = uint8_t(sum + b);
    }
    return uint8_t(0x100 - sum);
}

bool HeaderChecksumOk(ByteView file, const FileHeader& h) {
    return ComputeHeaderChecksum(file.first(h.header_size)) == h.header_checksum;
}

bool DataChecksumOk(ByteView file, const FileHeader& h) {
    // `file` must hold h.size bytes, and h.size must be at least h.header_size; neither is checked
    // in this function.
    return ComputeDataChecksum(h.attributes, file.subspan(h.header_size, h.size - h.header_size)) ==
           h.data_checksum;
}

uint8_t ValidFileState(bool erase_polarity) {
    uint8_t set = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;
    // With erase polarity 1 the bits are stored cleared, so the valid state is 0xF8; with polarity
    // 0 it is 0x07.
    return erase_polarity ? uint8_t(~set) : set;
}

bool FileStateInUse(uint8_t state, bool erase_polarity) {
    // Undoing polarity 1 turns a stored 0xF8 into 0x07: not invalid, not deleted, data valid, so
    // the file is in use.
    uint8_t s = erase_polarity ? uint8_t(~state) : state;
    // The highest bit set decides, as the state bits are set one after the
    // other over a file's life.
    if (s & kStateHeaderInvalid) {
        return false;
    }
    if (s & kStateDeleted) {
        return false;
    }
    // Only the data-valid bit is tested here, so a file whose header is valid but whose data is
    // not yet marked is not in use.
    return (s & kStateDataValid) != 0;
}

namespace {

Bytes Header(const EFI_GUID& name, uint8_t type, uint8_t attributes, uint8_t state,
             uint64_t data_size, bool allow_large, ByteView data) {
    // The need for the large form is judged with the 24-byte header. Data of 0xFFFFE7 bytes fills
    // the 24-bit size exactly; 0xFFFFE8 does not.
    uint64_t small_total = kFileHeaderSize + data_size;
    bool large = small_total > kMaxSmallFileSize;
    if (large && !allow_large) {
        throw FormatError("a file of " + Hex(small_total) +
                          " bytes needs the large-file header, which this volume does not allow");
    }
    attributes =
        large ? uint8_t(attributes | kAttrLargeFile) : uint8_t(attributes & ~kAttrLargeFile);
    size_t header_size = large ? kLargeFileHeaderSize : kFileHeaderSize;
    records::FFS_FILE_HEADER2 h = {};
    h.Header.Name = name;
    h.Header.Type = type;
    h.Header.Attributes = attributes;
    h.Header.State = state;
    uint32_t size24 = large ? 0 : uint32_t(small_total); // large: ExtendedSize holds it
    h.Header.Size[0] = uint8_t(size24);
    h.Header.Size[1] = uint8_t(size24 >> 8);
    h.Header.Size[2] = uint8_t(size24 >> 16);
    // ExtendedSize is always filled, but it reaches the file only when the header is 32 bytes,
    // because just header_size bytes of `h` are copied.
    h.ExtendedSize = header_size + data_size;
    Bytes file(header_size + data.size());
    // The first copy has both checksums at 0 (`h` starts zeroed), so the header checksum is taken
    // over the final bytes. The second copy puts the checksums in place.
    std::memcpy(file.data(), &h, header_size);
    h.Header.HeaderChecksum = ComputeHeaderChecksum(ByteView(file).first(header_size));
    h.Header.FileChecksum = ComputeDataChecksum(attributes, data);
    std::memcpy(file.data(), &h, header_size);
    // memcpy needs a valid pointer even for zero bytes, and an empty view's data() may be null.
    if (!data.empty()) {
        std::memcpy(file.data() + header_size, data.data(), data.size());
    }
    return file;
}

} // namespace

Bytes BuildFile(const EFI_GUID& name, uint8_t type, uint8_t attributes, ByteView data,
                bool erase_polarity, bool allow_large) {
    return Header(name, type, attributes, ValidFileState(erase_polarity), data.size(), allow_large,
                  data);
}

Bytes RebuildFile(const FileHeader& old, ByteView data, bool allow_large) {
    return Header(old.name, old.type, old.attributes, old.state, data.size(), allow_large, data);
}

Bytes BuildPadFile(size_t size, bool erase_polarity) {
    if (size < kFileHeaderSize) {
        throw FormatError("a pad file needs at least 24 bytes");
    }
    EFI_GUID ones;
    std::memset(&ones, 0xFF, sizeof ones);
    // Attributes 0 means no checksum attribute, so the stored data checksum is 0xAA. Large headers
    // are not allowed, so a total size above 0xFFFFFF throws.
    Bytes data(size - kFileHeaderSize, erase_polarity ? 0xFF : 0x00);
    return BuildFile(ones, kFilePad, 0, data, erase_polarity, false);
}

// ------------------------------------------------------------- sections --

std::vector<Section> ParseSections(ByteView area, const std::string& place) {
    std::vector<Section> out;
    size_t at = 0;
    while (true) {
        // Each section starts on a 4-byte boundary; e.g. one at 0x10 of size 0x1E is followed by
        // one at 0x30. Reaching the area's end after rounding ends the walk.
        at = (at + 3) & ~size_t(3);
        if (at >= area.size()) {
            break;
        }
        std::string where = place + ", section at " + Hex(at);
        if (area.size() - at < 4) {
            throw FormatError(where + ": truncated header");
        }
        auto common = ReadRecord<records::COMMON_SECTION_HEADER>(area, at);
        Section s;
        s.offset = at;
        s.type = common.Type;
        s.size = records::Size24(common.Size);
        s.header_size = sizeof(records::COMMON_SECTION_HEADER);
        if (s.size == 0xFFFFFF) {
            if (area.size() - at < sizeof(records::COMMON_SECTION_HEADER2)) {
                throw FormatError(where + ": truncated header");
            }
            s.size = ReadRecord<records::COMMON_SECTION_HEADER2>(area, at).ExtendedSize;
            s.header_size = sizeof(records::COMMON_SECTION_HEADER2);
        }
        // Requiring a size of at least the 4-byte header also keeps `at` moving forward, so the
        // loop ends.
        if (s.size < s.header_size) {
            throw FormatError(where + ": size " + Hex(s.size) + " is smaller than its header");
        }
        if (s.size > area.size() - at) {
            throw FormatError(where + ": size " + Hex(s.size) + " runs past its container (" +
                              Hex(area.size() - at) + " bytes left)");
        }
        if (s.type == kSectionGuidDefined) {
            constexpr size_t kFields = sizeof(records::GUID_DEFINED_SECTION_FIELDS);
            if (s.size < s.header_size + kFields) {
                throw FormatError(where + ": GUID-defined section shorter than its header");
            }
            auto g = ReadRecord<records::GUID_DEFINED_SECTION_FIELDS>(area, at + s.header_size);
            s.guid = g.SectionDefinitionGuid;
            s.data_offset = g.DataOffset;
            s.guided_attributes = g.Attributes;
            size_t full = s.header_size + kFields;
            if (s.data_offset < full || s.data_offset > s.size) {
                throw FormatError(where + ": DataOffset " + Hex(s.data_offset) +
                                  " outside the section");
            }
            // For a GUID-defined section the data starts at DataOffset, counted from the section's
            // start, which may leave a gap after the fixed fields.
            s.header_size = s.data_offset;
        } else if (s.type == kSectionCompression) {
            constexpr size_t kFields = sizeof(records::COMPRESSION_SECTION_FIELDS);
            if (s.size < s.header_size + kFields) {
                throw FormatError(where + ": compression section shorter than its header");
            }
            auto c = ReadRecord<records::COMPRESSION_SECTION_FIELDS>(area, at + s.header_size);
            s.uncompressed_length = c.UncompressedLength;
            s.compression_type = c.CompressionType;
            // The compression fields count as header, so data_start() points at the compressed
            // stream.
            s.header_size += kFields;
        }
        out.push_back(s);
        at += s.size;
    }
    return out;
}

Bytes BuildSection(uint8_t type, ByteView data) {
    Bytes s;
    uint64_t small = 4 + data.size();
    // 0xFFFFFF is itself the marker for the 8-byte form, so a total of exactly 0xFFFFFF (data of
    // 0xFFFFFB bytes) already takes the 8-byte header.
    if (small < 0xFFFFFF) {
        s.resize(4);
        Put24(s, 0, uint32_t(small));
    } else {
        if (data.size() > 0xFFFFFFFFu - 8) {
            throw FormatError("section data of " + Hex(data.size()) + " bytes is too large");
        }
        s.resize(8);
        Put24(s, 0, 0xFFFFFF);
        Put32(s, 4, uint32_t(8 + data.size()));
    }
    s[3] = type;
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

Bytes BuildGuidSection(const EFI_GUID& guid, uint16_t attributes, ByteView data) {
    uint64_t small = 24 + data.size();
    bool large = small >= 0xFFFFFF;
    // The 24 bytes are 4 of size and type, 16 of GUID, 2 of DataOffset and 2 of attributes; the
    // large form adds 4 for the 32-bit size.
    size_t header = large ? 28 : 24;
    if (data.size() > 0xFFFFFFFFu - header) {
        throw FormatError("section data of " + Hex(data.size()) + " bytes is too large");
    }
    Bytes s(header);
    if (large) {
        Put24(s, 0, 0xFFFFFF);
        Put32(s, 4, uint32_t(header + data.size()));
    } else {
        Put24(s, 0, uint32_t(small));
    }
    s[3] = kSectionGuidDefined;
    size_t g = large ? 8 : 4;
    std::memcpy(s.data() + g, &guid, 16);
    Put16(s, g + 16, uint16_t(header));
    Put16(s, g + 18, attributes);
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

void AppendSection(Bytes& area, ByteView section) {
    area.resize((area.size() + 3) & ~size_t(3), 0);
    area.insert(area.end(), section.begin(), section.end());
}

std::string ReadUcs2(ByteView data) {
    std::string s = Utf16leToUtf8(data).utf8;
    for (char& c : s) {
        // Bytes of multi-byte UTF-8 sequences are 0x80 and up, so only single-byte control
        // characters are replaced.
        if (uint8_t(c) < 0x20 || c == 0x7F) {
            c = '?'; // control characters
        }
    }
    return s;
}

Bytes Ucs2(const std::string& text) {
    Bytes out;
    // Each byte of `text` becomes one little-endian unit with a zero high byte, so "1.0" takes 8
    // bytes with the terminator.
    for (char c : text) {
        out.push_back(uint8_t(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes BuildDepex(const std::vector<EFI_GUID>& ppis) {
    Bytes out;
    for (size_t i = 0; i < ppis.size(); ++i) {
        out.push_back(kDepexPush);
        const auto* g = reinterpret_cast<const uint8_t*>(&ppis[i]);
        out.insert(out.end(), g, g + 16);
        // The output is in postfix order: the first GUID is pushed alone, and each later one is
        // pushed and then ANDed. Three GUIDs give PUSH a PUSH b AND PUSH c AND END.
        if (i > 0) {
            out.push_back(kDepexAnd);
        }
    }
    if (!ppis.empty()) {
        out.push_back(kDepexEnd);
    }
    return out;
}

} // namespace formats
