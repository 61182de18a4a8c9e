/*
 * Turns raw HOB list bytes into JSON. DecodeHobList walks the generic headers; for GUID extension
 * HOBs it passes the data after the 24-byte header (the 8-byte generic header plus the 16-byte
 * name) to DecodeGuidHobData, which picks a decoder by GUID. Every decoder reads through Bytes,
 * which checks each access against its own slice, so a short HOB gets a "truncated" mark instead
 * of a read past its data. HobListBytes goes the other way: it copies a list out of memory so it
 * can be decoded like a saved one.
 */
#include "hob_decode.h"

#include <cstring>

#include "foundation/guids.h"
#include "foundation/pei_services.h"
#include "names.h"

namespace peisim {

namespace {

// Little-endian reads that stay inside the bytes given.
struct Bytes {
    const uint8_t* p;
    size_t n;
    // Tests off <= n first and then compares width with n - off, so off + width is never formed
    // and cannot overflow; for example, n = 10, off = 8, width = 4 fails because 4 > 2.
    bool Fits(size_t off, size_t width) const { return off <= n && width <= n - off; }
    // Builds a little-endian value by walking from the highest byte down. U does no bounds check
    // of its own, so Fits must pass first.
    uint64_t U(size_t off, size_t width) const {
        uint64_t v = 0;
        for (size_t i = width; i-- > 0;)
            v = (v << 8) | p[off + i];
        return v;
    }
    // Copies the GUID in its in-memory layout without reordering; it reads sizeof(EFI_GUID) bytes
    // with no check of its own.
    EFI_GUID Guid(size_t off) const {
        EFI_GUID g;
        std::memcpy(&g, p + off, sizeof g);
        return g;
    }
};

// Adds the u64 fields named in order while they fit; marks a short HOB.
// Addresses are shown by AddressText.
void U64Fields(Json& out, const Bytes& b, std::initializer_list<const char*> names,
               size_t first = 0, bool addresses = false) {
    size_t off = first;
    for (const char* name : names) {
        // Stops at the first field that does not fit. Fields already added stay in the output, and
        // the rest are replaced by one truncated flag.
        if (!b.Fits(off, 8)) {
            out["truncated"] = true;
            return;
        }
        out[name] = addresses ? AddressText(b.U(off, 8)) : Hex64(b.U(off, 8));
        off += 8;
    }
}

// Reads UTF-16LE code units up to the first zero, turning anything outside printable ASCII into
// '?'. A trailing odd byte is ignored.
std::string Utf16Text(const uint8_t* p, size_t bytes) {
    std::string s;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t c = uint16_t(p[i] | (p[i + 1] << 8));
        if (c == 0)
            break;
        s += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    return s;
}

// Layout: a 16-byte GUID, then items, each a one-byte tag, a two-byte little-endian length and
// that many value bytes.
Json DecodeIdentityBlock(const Bytes& b) {
    Json out = Json::object();
    if (!b.Fits(0, 16)) {
        out["truncated"] = true;
        return out;
    }
    out["guid"] = GuidText(b.Guid(0));
    Json items = Json::array();
    size_t off = 16;
    // An item needs three bytes for its tag and length; leftover bytes shorter than that are
    // dropped without a mark.
    while (b.Fits(off, 3)) {
        uint8_t tag = b.p[off];
        uint16_t len = uint16_t(b.U(off + 1, 2));
        Json item = {{"tag", Hex8(tag)}, {"length", len}};
        // An item whose length runs past the data is listed with its header and a truncated mark,
        // and the walk stops there.
        if (!b.Fits(off + 3, len)) {
            item["truncated"] = true;
            items.push_back(item);
            break;
        }
        const uint8_t* v = b.p + off + 3;
        // The form of the value depends on tag and length: a 16-byte value with tag 0x08 or 0x0A
        // prints as a GUID, tag 0x06 as UTF-16 text, a 2- or 4-byte value as one hex number, and
        // anything else as hex bytes.
        if (len == 16 && (tag == 0x08 || tag == 0x0A)) {
            EFI_GUID g;
            std::memcpy(&g, v, sizeof g);
            item["value"] = GuidText(g);
        } else if (tag == 0x06) {
            item["value"] = Utf16Text(v, len);
        } else if (len == 2 || len == 4) {
            item["value"] = Hex32(uint32_t(Bytes{v, len}.U(0, len)));
        } else {
            item["value"] = HexBytes(v, len);
        }
        items.push_back(item);
        off += 3u + len;
        // Tag 0xFF ends the block once it has been listed, even if bytes remain after it.
        if (tag == 0xFF)
            break;
    }
    out["items"] = items;
    return out;
}

// Reads a fixed 32-byte header: flags at byte 0, capacity at 4, GUID at 8, setting id at 24 and
// size at 28. The value bytes follow the header.
Json DecodePending(const Bytes& b) {
    Json out = Json::object();
    if (!b.Fits(0, 32)) {
        out["truncated"] = true;
        return out;
    }
    uint16_t flags = uint16_t(b.U(0, 2));
    std::string names;
    const std::pair<uint16_t, const char*> bits[] = {{0x1, "VALID"},
                                                     {0x2, "DELETED"},
                                                     {0x4, "HAD_VALUE"},
                                                     {0x10, "FROM_READ"},
                                                     {0x20, "READ_MISS"}};
    // Joins the known bits with '|' in table order. Unknown bits are left out of FlagNames but
    // still show in Flags.
    for (auto [bit, name] : bits) {
        if (flags & bit)
            names += names.empty() ? name : std::string("|") + name;
    }
    uint32_t capacity = uint32_t(b.U(4, 4));
    uint32_t size = uint32_t(b.U(28, 4));
    out["Flags"] = Hex32(flags);
    out["FlagNames"] = names;
    out["Capacity"] = capacity;
    out["Guid"] = GuidLabel(b.Guid(8));
    out["SettingId"] = Hex32(uint32_t(b.U(24, 4)));
    out["Size"] = size;
    // Shows min(Size, Capacity) bytes, cut further to what the HOB holds; for example, Size 40,
    // Capacity 16 and 40 data bytes give shown = 16, Fits(32, 16) fails, and 8 bytes are shown.
    size_t shown = size < capacity ? size : capacity;
    if (!b.Fits(32, shown))
        shown = b.n - 32;
    out["Value"] = HexBytes(b.p + 32, shown);
    return out;
}

Json DecodeContext(const Bytes& b) {
    Json out = Json::object();
    // Requires all 380 bytes, so every fixed offset read below is in range.
    if (!b.Fits(0, 380)) {
        out["truncated"] = true;
        return out;
    }
    // Offsets of SETTING_CONTEXT: Recent at 4, Store at 248, AuxStore at 276,
    // Defaults (DEFAULTS_VIEW, 72 bytes) at 304, StoreValid 376, DefaultsMode 377.
    out["StoreValid"] = b.p[376];
    out["DefaultsMode"] = b.p[377];
    // Region, Size and HighWater are read 8, 16 and 24 bytes into the Store view; the aux store
    // shows only Region and Size.
    out["Store"] = {{"Region", Hex32(uint32_t(b.U(248 + 8, 4)))},
                    {"Size", Hex32(uint32_t(b.U(248 + 16, 4)))},
                    {"HighWater", Hex32(uint32_t(b.U(248 + 24, 4)))}};
    out["AuxStore"] = {{"Region", Hex32(uint32_t(b.U(276 + 8, 4)))},
                       {"Size", Hex32(uint32_t(b.U(276 + 16, 4)))}};
    out["RecentCount"] = uint32_t(b.U(4, 4));
    // DefaultsState and ItemCount are the 32-bit words at indexes 17 and 16 of the Defaults view.
    out["DefaultsState"] = Hex32(uint32_t(b.U(304 + 17 * 4, 4)));
    out["ItemCount"] = uint32_t(b.U(304 + 16 * 4, 4));
    return out;
}

Json DecodeFlashDirectory(const Bytes& b) {
    Json out = Json::object();
    if (!b.Fits(0, 4)) {
        out["truncated"] = true;
        return out;
    }
    // The count comes from the data itself. Entries are read only while 24 bytes remain, so a
    // count larger than the data holds stops at the end with a truncated mark.
    uint32_t count = uint32_t(b.U(0, 4));
    out["Count"] = count;
    Json entries = Json::array();
    for (uint32_t i = 0; i < count; ++i) {
        size_t off = 4 + size_t(i) * 24;
        if (!b.Fits(off, 24)) {
            out["truncated"] = true;
            break;
        }
        std::string name;
        // A name takes up to 12 bytes and ends early at a zero; non-printable bytes become '?'.
        for (size_t k = 0; k < 12 && b.p[off + k] != 0; ++k) {
            char c = char(b.p[off + k]);
            name += (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        entries.push_back({{"Name", name},
                           {"EntryValue", Hex32(uint32_t(b.U(off + 12, 4)))},
                           {"Size", Hex32(uint32_t(b.U(off + 16, 4)))},
                           {"Base", Hex32(uint32_t(b.U(off + 20, 4)))}});
    }
    out["Entries"] = entries;
    return out;
}

} // namespace

// Layout: a 32-bit used-byte count, then records, each a one-byte type, a 32-bit handle, a 32-bit
// length and the payload.
Json DecodeTraceLog(const uint8_t* data, size_t size) {
    Bytes b{data, size};
    Json out = Json::object();
    if (!b.Fits(0, 4)) {
        out["truncated"] = true;
        return out;
    }
    uint32_t used = uint32_t(b.U(0, 4));
    out["UsedBytes"] = used;
    // Walks only the used bytes, clipped to the data actually present. The used count is measured
    // from the start of the data, its own 4 bytes included, since records start at offset 4.
    size_t end = used < size ? used : size;
    Json records = Json::array();
    size_t off = 4;
    while (off + 9 <= end) {
        uint8_t type = b.p[off];
        uint32_t handle = uint32_t(b.U(off + 1, 4));
        uint32_t length = uint32_t(b.U(off + 5, 4));
        Json rec = {{"Type", type}, {"Handle", Hex32(handle)}, {"Length", length}};
        // Compared as length > end - off - 9 so that a huge length cannot wrap an addition; the
        // loop condition keeps the subtraction from going below zero.
        if (length > end - off - 9) {
            rec["truncated"] = true;
            records.push_back(rec);
            break;
        }
        // Type 1 records hold an identity block; records of any other type are shown as raw hex.
        if (type == 1)
            rec["Identity"] = DecodeIdentityBlock(Bytes{b.p + off + 9, length});
        else
            rec["Payload"] = HexBytes(b.p + off + 9, length);
        records.push_back(rec);
        off += 9 + size_t(length);
    }
    out["Records"] = records;
    return out;
}

Json DecodeGuidHobData(const EFI_GUID& name, const uint8_t* data, size_t size) {
    Bytes b{data, size};
    Json out = Json::object();
    // Names are matched by exact GUID bytes; an unknown name falls through every branch and gets
    // an empty object.
    auto is = [&](const EFI_GUID& g) { return std::memcmp(&g, &name, sizeof g) == 0; };
    if (is(TRACE_LOG_GUID))
        return DecodeTraceLog(data, size);
    if (is(CMOS_BANKS_GUID)) {
        // addresses = true prints the field with AddressText instead of plain hex.
        U64Fields(out, b, {"Banks"}, 0, true);
    } else if (is(CMOS_MAP_GUID)) {
        if (b.Fits(0, 16))
            out["Namespace"] = GuidLabel(b.Guid(0));
        U64Fields(out, b, {"Rows"}, 16, true);
    } else if (is(NV_STORE_LAYOUT_GUID)) {
        U64Fields(out, b,
                  {"LayoutConstant", "StoreSize", "StoreBase", "AltStoreBase", "AuxSize", "AuxBase",
                   "AltAuxBase"});
    } else if (is(FLASH_REGIONS_GUID)) {
        U64Fields(out, b,
                  {"LayoutConstant", "StoreSize", "StoreBase", "AltStoreBase", "AuxSize", "AuxBase",
                   "AltAuxBase", "RegionCount", "Slot0Base", "Slot0Size"});
        // Slot 1 is shown only when RegionCount (at byte 56) is at least 2. It is read from byte
        // 80, straight after Slot0Base and Slot0Size.
        if (b.Fits(56, 8) && b.U(56, 8) >= 2)
            U64Fields(out, b, {"Slot1Base", "Slot1Size"}, 80);
    } else if (is(DATA_AREA_GUID)) {
        U64Fields(out, b, {"Size", "EntryValue", "Base"});
    } else if (is(DEFAULTS_DB_HOB_GUID)) {
        U64Fields(out, b, {"Database"}, 0, true);
    } else if (is(PLATFORM_RECORD_HOB_GUID)) {
        U64Fields(out, b, {"PlatformRecord"}, 0, true);
    } else if (is(KEY_REFERENCE_HOB_GUID)) {
        U64Fields(out, b, {"KeyReferenceTable"}, 0, true);
    } else if (is(SETTING_CONTEXT_GUID)) {
        return DecodeContext(b);
    } else if (is(PENDING_SETTING_GUID)) {
        return DecodePending(b);
    } else if (is(FLASH_DIRECTORY_GUID)) {
        return DecodeFlashDirectory(b);
    } else if (is(CMOS_REQUEST_GUID)) {
        // BankOverride is optional; only a missing Request marks the HOB truncated.
        if (b.Fits(8, 4))
            out["BankOverride"] = AddressText(uint32_t(b.U(8, 4)));
        if (b.Fits(16, 4))
            out["Request"] = uint32_t(b.U(16, 4));
        else
            out["truncated"] = true;
    } else if (is(CMOS_PRESERVE_GUID)) {
        if (b.Fits(16, 4))
            out["PreserveList"] = AddressText(uint32_t(b.U(16, 4)));
        else
            out["truncated"] = true;
    }
    return out;
}

// Each header and length is checked before the HOB's bytes are used, so malformed input ends in
// Fail, with place naming the offset of the current HOB in hex.
Json DecodeHobList(const uint8_t* bytes, size_t size, const std::string& source) {
    Json hobs = Json::array();
    Bytes b{bytes, size};
    size_t off = 0;
    for (;;) {
        char place[32];
        std::snprintf(place, sizeof place, "offset 0x%zX", off);
        if (!b.Fits(off, 8))
            Fail(source, place, "HOB list ends without an end-of-list HOB");
        uint16_t type = uint16_t(b.U(off, 2));
        uint16_t length = uint16_t(b.U(off + 2, 2));
        // The end-of-list HOB's length is not checked, and that HOB is not listed.
        if (type == EFI_HOB_TYPE_END_OF_HOB_LIST)
            break;
        if (length < 8)
            Fail(source, place, "HOB length " + std::to_string(length) + " is below 8");
        if (!b.Fits(off, length)) {
            Fail(source, place,
                 "HOB of length " + std::to_string(length) + " runs past the end of the list");
        }
        Json hob = {{"offset", Hex32(uint32_t(off))},
                    {"type", type},
                    {"typeName", HobTypeName(type)},
                    {"length", length}};
        // A GUID HOB shorter than 24 bytes has no room for its name and is listed with its header
        // only.
        if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= 24) {
            EFI_GUID name = b.Guid(off + 8);
            hob["guid"] = GuidText(name);
            hob["name"] = GuidName(name);
            Json fields = DecodeGuidHobData(name, bytes + off + 24, length - 24u);
            // An unknown GUID yields an empty object, so no "fields" key is added.
            if (!fields.empty())
                hob["fields"] = fields;
        } else if (type == EFI_HOB_TYPE_MEMORY_POOL) {
            // PoolBytes is the HOB length minus its 8-byte header.
            hob["fields"] = {{"PoolBytes", length - 8}};
        }
        hobs.push_back(hob);
        // The length is at least 8 here, so each step moves forward and the walk reaches the end
        // of the bytes or an end-of-list HOB.
        off += length;
    }
    return hobs;
}

// Follows header lengths through memory with no size to bound the walk. The copy includes the
// 8-byte header of the HOB that ends it.
std::vector<uint8_t> HobListBytes(const void* first_hob) {
    const uint8_t* p = static_cast<const uint8_t*>(first_hob);
    const uint8_t* q = p;
    for (;;) {
        const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(q);
        // A length below a header ends the list too (the decoder names it).
        if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
            h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
            q += sizeof(EFI_HOB_GENERIC_HEADER);
            break;
        }
        q += h->HobLength;
    }
    return std::vector<uint8_t>(p, q);
}

} // namespace peisim
