/*
 * Builds and reads a flash variable store: a 9-byte header (signature, the complemented limit, a
 * state byte) followed by records whose type, flags, size codes and integer fields are stored
 * bitwise complemented, while GUID, name and data bytes are stored as they are. StoreRecord works
 * out its flags and field widths, EncodeStoreRecord lays out the bytes, and StoreImageBuilder
 * appends records after the header and pads the region with 0xFF. DecodeStore walks the same
 * layout from offset 9 and stops at the limit, an erased byte, a field running past the limit or a
 * record that BrokenRule refuses. FormatStoreDump renders that walk as text.
 */
#include "formats/nvram/store_image.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "formats/base/guid.h"
#include "formats/base/text.h"

namespace formats {

namespace {

// Signature (4), complemented header size (4) and state (1); records always begin at this offset,
// in both Build and DecodeStore.
constexpr uint32_t kHeaderSize = 9;
constexpr uint32_t kSignature = 0x53564E51u; // "QNVS"

// Maps a byte width to its 2-bit size code; width 0 takes code 3, which BrokenRule later refuses,
// so an encoder can emit a record the decoder stops on.
uint8_t CodeForWidth(uint8_t width) {
    switch (width) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 0:
        return 3;
    default:
        throw std::invalid_argument("store field width must be 0, 1, 2 or 4");
    }
}

uint8_t WidthForCode(uint8_t code) {
    // Only the low two bits of the code are used, so the caller may pass an unmasked shift of the
    // size-code byte.
    static constexpr uint8_t kWidths[4] = {1, 2, 4, 0};
    return kWidths[code & 3];
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

// Little-endian read with each byte complemented: bytes FE FF at width 2 give 0x01 then 0x00, so
// the value is 0x0001. Width 0 yields 0.
uint32_t ReadComplemented(const uint8_t* p, uint8_t width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = (v << 8) | uint8_t(~p[i]);
    }
    return v;
}

// The first validity rule a decoded record breaks, or null.
const char* BrokenRule(const DecodedRecord& r) {
    if (r.type != 0x05 && r.type != 0x15 && r.type != 0x55) {
        return "type is not 0x05, 0x15 or 0x55";
    }
    // Bits 7, 6, 5 and 3 must be clear; bits 0 to 2 select ASCII name, id key and GUID, and bit 4
    // is allowed.
    if ((r.flags & 0xE8) != 0) {
        return "reserved flag bits (mask 0xE8) set";
    }
    // A width of 0 can only come from size code 3.
    for (uint8_t w : r.widths) {
        if (w == 0) {
            return "size code 3";
        }
    }
    if (r.group == 0) {
        return "group number 0";
    }
    // With flag 0x02 the key is an id and no name is read; otherwise the key is a name length in
    // bytes.
    if ((r.flags & 0x02) != 0) {
        if (r.id.value_or(0) == 0) {
            return "id-keyed record with id 0";
        }
    } else if (r.name.empty()) {
        return "name-keyed record with name length 0";
    }
    if (r.data.empty()) {
        return "data size 0";
    }
    return nullptr;
}

} // namespace

// ---- Records ----

StoreRecord StoreRecord::ById(uint32_t group, uint32_t id, std::vector<uint8_t> data) {
    StoreRecord r;
    r.group = group;
    r.id = id;
    r.data = std::move(data);
    return r;
}

StoreRecord StoreRecord::ByName(uint32_t group, std::u16string name, std::vector<uint8_t> data,
                                NameEncoding encoding) {
    StoreRecord r;
    r.group = group;
    r.name = std::move(name);
    r.encoding = encoding;
    r.data = std::move(data);
    return r;
}

// An explicit override wins outright; otherwise extra_flags is merged with the bits implied by the
// GUID, id and name encoding, and the ASCII bit is set only for name-keyed records.
uint8_t StoreRecord::Flags() const {
    if (flags_override) {
        return *flags_override;
    }
    uint8_t f = extra_flags;
    if (guid) {
        f |= 0x04;
    }
    if (id) {
        f |= 0x02;
    } else if (encoding == NameEncoding::Ascii) {
        f |= 0x01;
    }
    return f;
}

namespace {
uint8_t Resolve(uint8_t width, uint32_t value) {
    if (width != StoreRecord::kAutoWidth) {
        return width;
    }
    // Picks the smallest width that holds the value, e.g. 300 needs 2 bytes.
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
}
uint32_t NameBytes(const StoreRecord& r) {
    // Byte length of the encoded name: one byte per character in ASCII, two in UTF-16.
    return uint32_t(r.encoding == NameEncoding::Ascii ? r.name.size() : r.name.size() * 2);
}
} // namespace

uint32_t StoreRecord::KeyValue() const {
    // An id takes precedence; otherwise the name length, which may be overridden to disagree with
    // the name actually written.
    return id ? *id : name_length_override.value_or(NameBytes(*this));
}

uint32_t StoreRecord::DataSizeValue() const {
    return data_size_override.value_or(uint32_t(data.size()));
}

void StoreRecord::Widths(uint8_t out[4]) const {
    out[0] = Resolve(attributes_width, attributes);
    out[1] = Resolve(group_width, group);
    out[2] = Resolve(key_width, KeyValue());
    out[3] = Resolve(data_size_width, DataSizeValue());
}

// Packs the four codes from the most significant pair down: widths 1/1/2/4 give codes 0/0/1/2,
// i.e. 0x06, stored on flash as 0xF9.
uint8_t StoreRecord::SizeCodes() const {
    uint8_t w[4];
    Widths(w);
    return uint8_t(CodeForWidth(w[0]) << 6 | CodeForWidth(w[1]) << 4 | CodeForWidth(w[2]) << 2 |
                   CodeForWidth(w[3]));
}

std::vector<uint8_t> EncodeComplemented(uint32_t value, uint8_t width) {
    if (width != 0 && width != 1 && width != 2 && width != 4) {
        throw std::invalid_argument("store field width must be 0, 1, 2 or 4");
    }
    // Width 4 is exempt because every uint32 fits and a 32-bit shift would be undefined; e.g.
    // 0x1FF at width 1 throws.
    if (width < 4 && width > 0 && (value >> (8 * width)) != 0) {
        throw std::invalid_argument("store field value " + Hex(value) + " does not fit " +
                                    std::to_string(width) + " byte(s)");
    }
    std::vector<uint8_t> out;
    for (uint8_t i = 0; i < width; ++i) {
        out.push_back(uint8_t(~(value >> (8 * i))));
    }
    return out;
}

std::vector<uint8_t> EncodeStoreRecord(const StoreRecord& r) {
    std::vector<uint8_t> name_bytes;
    // Id-keyed records carry no name bytes at all.
    if (!r.id) {
        for (char16_t c : r.name) {
            if (r.encoding == NameEncoding::Ascii) {
                if (c > 0xFF) {
                    throw std::invalid_argument(
                        "a one-byte-per-character name holds only characters below 256");
                }
                name_bytes.push_back(uint8_t(c));
            } else {
                // UTF-16 names are written low byte first.
                name_bytes.push_back(uint8_t(c));
                name_bytes.push_back(uint8_t(c >> 8));
            }
        }
    }
    uint8_t w[4];
    r.Widths(w);
    std::vector<uint8_t> out;
    // Field order must match DecodeStore: type, flags, size codes, attributes, group, optional
    // GUID, key, name, data size, data.
    out.push_back(uint8_t(~r.type));
    out.push_back(uint8_t(~r.Flags()));
    out.push_back(uint8_t(~r.SizeCodes()));
    Append(out, EncodeComplemented(r.attributes, w[0]));
    Append(out, EncodeComplemented(r.group, w[1]));
    if (r.guid) {
        // The GUID is copied in its in-memory layout, not complemented, and DecodeStore reads it
        // back the same way.
        const auto* g = reinterpret_cast<const uint8_t*>(&*r.guid);
        out.insert(out.end(), g, g + sizeof(EFI_GUID));
    }
    Append(out, EncodeComplemented(r.KeyValue(), w[2]));
    Append(out, name_bytes);
    Append(out, EncodeComplemented(r.DataSizeValue(), w[3]));
    Append(out, r.data);
    return out;
}

// ---- Builder ----

StoreImageBuilder::StoreImageBuilder(uint32_t size) : size_(size), header_size_(size) {}

StoreImageBuilder& StoreImageBuilder::State(uint8_t state) {
    state_ = state;
    return *this;
}

StoreImageBuilder& StoreImageBuilder::HeaderSize(uint32_t size) {
    header_size_ = size;
    return *this;
}

StoreImageBuilder& StoreImageBuilder::Signature(uint32_t signature) {
    signature_ = signature;
    return *this;
}

StoreImageBuilder& StoreImageBuilder::NoHeader() {
    header_ = false;
    return *this;
}

StoreImageBuilder& StoreImageBuilder::Add(const StoreRecord& record) {
    // Encoding runs here, so a bad width or value throws at Add rather than at Build.
    std::vector<uint8_t> bytes = EncodeStoreRecord(record);
    return Raw(bytes);
}

StoreImageBuilder& StoreImageBuilder::Raw(std::span<const uint8_t> bytes) {
    offsets_.push_back(next_offset());
    Append(body_, bytes);
    return *this;
}

std::vector<uint8_t> StoreImageBuilder::Build() const {
    // Widened to 64 bits so that a large body cannot wrap the sum; this check also guarantees the
    // body copy below stays inside the image.
    if (uint64_t(kHeaderSize) + body_.size() > size_) {
        throw std::length_error("store records (" + std::to_string(body_.size()) +
                                " bytes) do not fit a region of " + std::to_string(size_) +
                                " bytes");
    }
    std::vector<uint8_t> header;
    if (header_) {
        AppendU32(header, signature_);
        // Stored complemented; DecodeStore complements it back to get the limit.
        AppendU32(header, ~header_size_);
        header.push_back(state_);
    } else {
        // Without a header the first 9 bytes stay erased, so DecodeStore sees no signature.
        header.assign(kHeaderSize, 0xFF);
    }
    // The 0xFF fill after the last record is what DecodeStore recognises as erased flash.
    std::vector<uint8_t> image(size_, 0xFF);
    std::memcpy(image.data(), header.data(), std::min<size_t>(header.size(), size_));
    std::copy(body_.begin(), body_.end(), image.begin() + kHeaderSize);
    return image;
}

// ---- Decoder ----

StoreDump DecodeStore(std::span<const uint8_t> region) {
    StoreDump d;
    if (region.empty()) {
        d.stop = StoreStop::NotMapped;
        d.stop_detail = "empty region";
        return d;
    }
    uint64_t limit = region.size();
    // A region shorter than the header leaves limit at the region size, which is below 9, so the
    // loop stops at once with EndOfRegion.
    if (region.size() >= kHeaderSize) {
        uint32_t sig, stored;
        std::memcpy(&sig, region.data(), 4);
        std::memcpy(&stored, region.data() + 4, 4);
        d.signature_ok = sig == kSignature;
        d.state = region[8];
        d.header_size = ~stored;
        // State 0x7C counts as current, 0x78 as valid but superseded, anything else as invalid.
        d.header_valid = d.signature_ok && (d.state == 0x7C || d.state == 0x78);
        d.header_current = d.signature_ok && d.state == 0x7C;
        // The stored size only ever narrows the limit, and only when the header is valid.
        if (d.header_valid && d.header_size < limit) {
            limit = d.header_size;
        }
    }
    d.limit = uint32_t(limit);

    uint64_t offset = kHeaderSize;
    // Records where and why the walk ended and returns a copy of the dump as it stands, keeping
    // every record read before the stop.
    auto stop = [&](StoreStop why, std::string detail) {
        d.stop_offset = uint32_t(offset);
        d.stop = why;
        d.stop_detail = std::move(detail);
        return d;
    };
    const uint8_t* base = region.data();
    for (;;) {
        if (offset >= limit) {
            return stop(StoreStop::EndOfRegion,
                        "offset " + Hex(uint32_t(offset)) + " reaches the limit");
        }
        // A first byte of 0xFF would decode as type 0 and is taken as the start of erased space.
        if (base[offset] == 0xFF) {
            return stop(StoreStop::Erased, "erased flash");
        }
        uint64_t p = offset;
        // p and n are both at least 64-bit here, so a 32-bit data size near 4 GiB cannot wrap the
        // bound check.
        auto fits = [&](uint64_t n) { return p + n <= limit; };
        DecodedRecord r;
        r.offset = uint32_t(offset);
        if (!fits(3)) {
            return stop(StoreStop::PastLimit, "record header reaches past the limit");
        }
        r.type = uint8_t(~base[p]);
        r.flags = uint8_t(~base[p + 1]);
        r.size_codes = uint8_t(~base[p + 2]);
        for (int i = 0; i < 4; ++i) {
            r.widths[i] = WidthForCode(uint8_t(r.size_codes >> (6 - 2 * i)));
        }
        p += 3;
        if (!fits(r.widths[0])) {
            return stop(StoreStop::PastLimit, "attributes reach past the limit");
        }
        r.attributes = ReadComplemented(base + p, r.widths[0]);
        p += r.widths[0];
        if (!fits(r.widths[1])) {
            return stop(StoreStop::PastLimit, "group number reaches past the limit");
        }
        r.group = ReadComplemented(base + p, r.widths[1]);
        p += r.widths[1];
        // The GUID is present only when flag 0x04 is set, and it sits between the group and the
        // key.
        if ((r.flags & 0x04) != 0) {
            if (!fits(16)) {
                return stop(StoreStop::PastLimit, "GUID reaches past the limit");
            }
            EFI_GUID g;
            std::memcpy(&g, base + p, 16);
            r.guid = g;
            p += 16;
        }
        if (!fits(r.widths[2])) {
            return stop(StoreStop::PastLimit, "name length or id reaches past the limit");
        }
        uint32_t key = ReadComplemented(base + p, r.widths[2]);
        p += r.widths[2];
        uint32_t name_length = 0;
        if ((r.flags & 0x02) != 0) {
            r.id = key;
        } else {
            name_length = key;
        }
        if (!fits(name_length)) {
            return stop(StoreStop::PastLimit,
                        "name of " + std::to_string(name_length) + " bytes reaches past the limit");
        }
        r.name.assign(base + p, base + p + name_length);
        if ((r.flags & 0x01) != 0) {
            for (uint8_t c : r.name) {
                r.name_text.push_back(char16_t(c));
            }
        } else {
            // An odd byte count drops the last byte from name_text while name keeps all raw bytes.
            for (size_t i = 0; i + 1 < r.name.size(); i += 2) {
                r.name_text.push_back(char16_t(r.name[i] | r.name[i + 1] << 8));
            }
        }
        p += name_length;
        if (!fits(r.widths[3])) {
            return stop(StoreStop::PastLimit, "data size reaches past the limit");
        }
        uint32_t data_size = ReadComplemented(base + p, r.widths[3]);
        p += r.widths[3];
        if (!fits(data_size)) {
            return stop(StoreStop::PastLimit,
                        "data of " + std::to_string(data_size) + " bytes reaches past the limit");
        }
        r.data.assign(base + p, base + p + data_size);
        p += data_size;
        r.length = uint32_t(p - offset);
        // Rules are checked only after the whole record has been read, so a record that runs past
        // the limit reports PastLimit rather than a rule.
        if (const char* rule = BrokenRule(r)) {
            return stop(StoreStop::Invalid, rule);
        }
        d.records.push_back(std::move(r));
        // The next record starts right after this one's data, with no padding or alignment.
        offset = p;
    }
}

const char* StoreStopName(StoreStop stop) {
    switch (stop) {
    case StoreStop::EndOfRegion:
        return "end of region";
    case StoreStop::Erased:
        return "erased";
    case StoreStop::PastLimit:
        return "past limit";
    case StoreStop::Invalid:
        return "invalid";
    case StoreStop::NotMapped:
        return "not mapped";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string FormatStoreDump(const StoreDump& d) {
    std::string out;
    char state[8];
    // A printable state is shown as a quoted character, any other as two hex digits.
    std::snprintf(state, sizeof state, (d.state >= 0x20 && d.state < 0x7F) ? "'%c'" : "0x%02X",
                  d.state);
    out += "header: signature " + std::string(d.signature_ok ? "QNVS" : "missing") + ", state " +
           state + " (" +
           (d.header_current ? "current"
            : d.header_valid ? "superseded"
                             : "invalid") +
           "), size " + Hex(d.header_size) + "\n";
    out += "limit: " + Hex(d.limit) + "\n";
    for (const DecodedRecord& r : d.records) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "@%#06x len %u type 0x%02X flags 0x%02X widths %u/%u/%u/%u attr %s group %u",
                      r.offset, r.length, r.type, r.flags, r.widths[0], r.widths[1], r.widths[2],
                      r.widths[3], Hex(r.attributes).c_str(), r.group);
        out += line;
        if (r.guid) {
            out += " guid " + GuidToString(*r.guid);
        }
        if (r.id) {
            out += " id " + Hex(*r.id);
        } else {
            out += " name \"";
            for (char16_t c : r.name_text) {
                if (c >= 0x20 && c < 0x7F) {
                    out += char(c);
                } else {
                    char esc[12];
                    std::snprintf(esc, sizeof esc, "\\u%04X", unsigned(c));
                    out += esc;
                }
            }
            out += (r.flags & 0x01) ? "\" (1 byte/char)" : "\" (UTF-16)";
        }
        out += " data " + std::to_string(r.data.size()) + ":";
        // At most the first 16 data bytes are listed; " ..." marks any that are cut.
        size_t shown = std::min<size_t>(r.data.size(), 16);
        for (size_t i = 0; i < shown; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, " %02X", r.data[i]);
            out += b;
        }
        if (shown < r.data.size()) {
            out += " ...";
        }
        out += "\n";
    }
    out +=
        "stop: " + Hex(d.stop_offset) + " " + StoreStopName(d.stop) + ": " + d.stop_detail + "\n";
    return out;
}

} // namespace formats
