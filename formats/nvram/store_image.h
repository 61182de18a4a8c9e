// Store images for tests and tools: a builder that writes a "QNVS" region
// from a list of records, and a decoder that lists the records of a region
// and tells where and why a walk over it stops.
//
// The decoder is written separately from the module's walk and follows the
// same rules (limit, field order, validity), so tests can hold the two
// against each other.
//
// Builder example:
//
//     formats::StoreImageBuilder b(0x7000);                  // header '|', size 0x7000
//     b.Add(formats::StoreRecord::ById(1, 0x501, {1, 0, 0, 0}).WithGuid(guid)); // binds group 1
//     b.Add(formats::StoreRecord::ByName(1, u"Setup", data, formats::NameEncoding::Ascii));
//     std::vector<uint8_t> region = b.Build();             // 0x7000 bytes, 0xFF padded
//
// Decoder example:
//
//     formats::StoreDump d = formats::DecodeStore(region);       // limit from header and size
//     for (const formats::DecodedRecord& r : d.records) { ... }
//     std::cout << formats::FormatStoreDump(d);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/efi_types.h"

namespace formats {

enum class NameEncoding {
    Utf16, // two bytes per character, little-endian (flag bit 0 clear)
    Ascii, // one byte per character (flag bit 0 set)
};

// One record as the builder writes it. The flags byte is derived from the
// fields (GUID present, id or name, name encoding) and `extra_flags` is OR'd
// in; `flags_override` replaces it entirely for damaged records.
struct StoreRecord {
    uint8_t type = 0x05; // 0x05, 0x15 or 0x55 for a valid record
    uint8_t extra_flags = 0;
    std::optional<uint8_t> flags_override;

    // Widths in bytes of the four integer fields: 1, 2 or 4; 0 writes size
    // code 3 (an invalid record) and no bytes for that field; kAutoWidth
    // takes the smallest width that holds the value.
    static constexpr uint8_t kAutoWidth = 0xFF;
    uint8_t attributes_width = kAutoWidth;
    uint8_t group_width = kAutoWidth;
    uint8_t key_width = kAutoWidth; // NameLength or Id
    uint8_t data_size_width = kAutoWidth;

    uint32_t attributes = 0;
    uint32_t group = 1;
    std::optional<EFI_GUID> guid; // written after the group number when set

    std::optional<uint32_t> id; // id-keyed when set, else name-keyed
    std::u16string name;
    NameEncoding encoding = NameEncoding::Utf16;

    std::vector<uint8_t> data;

    // Values stored in the NameLength and DataSize fields instead of the real
    // lengths (the name and data bytes written stay as given).
    std::optional<uint32_t> name_length_override;
    std::optional<uint32_t> data_size_override;

    static StoreRecord ById(uint32_t group, uint32_t id, std::vector<uint8_t> data);
    static StoreRecord ByName(uint32_t group, std::u16string name, std::vector<uint8_t> data,
                              NameEncoding encoding = NameEncoding::Utf16);
    // Chainable modifiers.
    StoreRecord& WithGuid(const EFI_GUID& g) {
        guid = g;
        return *this;
    }
    StoreRecord& WithType(uint8_t t) {
        type = t;
        return *this;
    }
    StoreRecord& WithWidths(uint8_t attributes_w, uint8_t group_w, uint8_t key_w,
                            uint8_t data_size_w) {
        attributes_width = attributes_w;
        group_width = group_w;
        key_width = key_w;
        data_size_width = data_size_w;
        return *this;
    }

    // The flags byte the record is written with.
    uint8_t Flags() const;
    // The four widths as written (kAutoWidth resolved), and the values of
    // the NameLength-or-Id and DataSize fields as written.
    void Widths(uint8_t out[4]) const;
    uint32_t KeyValue() const;
    uint32_t DataSizeValue() const;
    // The SizeCodes byte (codes from the widths; 0 gives code 3).
    uint8_t SizeCodes() const;
};

// The record's bytes as stored (header bytes and integers complemented).
// Throws std::invalid_argument for a width other than 0, 1, 2 or 4, or a
// value that does not fit its width.
std::vector<uint8_t> EncodeStoreRecord(const StoreRecord& record);

// Stored bytes of a width-byte complemented integer (the complement of the
// value's little-endian bytes).
std::vector<uint8_t> EncodeComplemented(uint32_t value, uint8_t width);

class StoreImageBuilder {
  public:
    // A region of `size` bytes: a "QNVS" header with state '|' and that size,
    // records from offset 9, erased (0xFF) bytes behind them.
    explicit StoreImageBuilder(uint32_t size);

    // Header options.
    StoreImageBuilder& State(uint8_t state);          // e.g. 'x', or any byte
    StoreImageBuilder& HeaderSize(uint32_t size);     // size written in the header
    StoreImageBuilder& Signature(uint32_t signature); // e.g. a damaged signature
    StoreImageBuilder& NoHeader();                    // 9 erased bytes instead

    // Appends a record, or raw bytes as they are (a damaged record, a tail).
    // Returns the builder; the offset where it went is next_offset() before.
    StoreImageBuilder& Add(const StoreRecord& record);
    StoreImageBuilder& Raw(std::span<const uint8_t> bytes);

    // Offset at which the next record will start.
    uint32_t next_offset() const { return uint32_t(9 + body_.size()); }
    // Offsets at which each Add()/Raw() call started, in order.
    const std::vector<uint32_t>& offsets() const { return offsets_; }

    // The region: exactly `size` bytes. Throws std::length_error when the
    // records do not fit.
    std::vector<uint8_t> Build() const;

  private:
    uint32_t size_;
    uint32_t header_size_;
    uint32_t signature_ = 0x53564E51u; // "QNVS"
    uint8_t state_ = 0x7C;             // '|'
    bool header_ = true;
    std::vector<uint8_t> body_;
    std::vector<uint32_t> offsets_;
};

// ---- Decoder ----

struct DecodedRecord {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint8_t size_codes = 0;
    uint8_t widths[4] = {}; // attributes, group, name length or id, data size
    uint32_t attributes = 0;
    uint32_t group = 0;
    std::optional<EFI_GUID> guid;
    std::optional<uint32_t> id; // id-keyed records
    std::vector<uint8_t> name;  // name bytes as stored (name-keyed records)
    std::u16string name_text;   // the name decoded by its encoding
    std::vector<uint8_t> data;
};

enum class StoreStop {
    EndOfRegion, // the last record ended exactly at the limit
    Erased,      // erased flash (type byte 0xFF) where a record would start
    PastLimit,   // a field, the GUID, the name or the data reaches past the limit
    Invalid,     // a record that breaks a validity rule
    NotMapped,   // no bytes at all (empty region)
};

struct StoreDump {
    // Header.
    bool signature_ok = false;
    uint8_t state = 0;
    uint32_t header_size = 0;    // NOT of the stored size
    bool header_valid = false;   // signature and state '|' or 'x'
    bool header_current = false; // signature and state '|'
    // Walk.
    uint32_t limit = 0; // smaller of the region's size and a valid header's size
    std::vector<DecodedRecord> records;
    uint32_t stop_offset = 0;
    StoreStop stop = StoreStop::EndOfRegion;
    std::string stop_detail; // which field or rule, in words
};

// Decodes a region. `region` holds the bytes from the region's start; the
// walk's limit is region.size(), or the header's size when that is valid and
// smaller (as the module bounds it).
StoreDump DecodeStore(std::span<const uint8_t> region);

// A readable listing: header, one line per record, and the stop.
std::string FormatStoreDump(const StoreDump& dump);
const char* StoreStopName(StoreStop stop);

} // namespace formats
