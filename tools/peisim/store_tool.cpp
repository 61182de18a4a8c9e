/*
 * Builds and decodes settings-store regions. BuildStoreRegion turns a JSON description into region
 * bytes with StoreImageBuilder: header state and size, then the records in list order, each one
 * either raw hex or a record checked by encoding it once. LoadFlash in the scenario loader and the
 * StoreBuild command both use it. StoreDump goes the other way: it decodes a region file, or a
 * region cut from a 16 MiB flash image at an address, and prints it as text or as JSON. Two
 * helpers convert record names between the UTF-8 of JSON and the UTF-16 the records hold.
 */
#include "store_tool.h"

#include <stdexcept>

#include "host/board.h"
#include "formats/nvram/store_image.h"
#include "names.h"

namespace peisim {

namespace {

constexpr uint32_t kFlashSize = 0x1000000;
// With a 16 MiB image this base makes the window end exactly at the top of the 32-bit space.
constexpr uint32_t kFlashBase = 0xFF000000u;

// A name of the description (UTF-8, as the JSON parser keeps strings) as
// UTF-16 code units; characters past U+FFFF become surrogate pairs.
std::u16string Utf8ToUtf16(const Node& at, const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        uint8_t lead = uint8_t(text[i]);
        // The lead byte gives the number of continuation bytes; 4 marks a byte from 0x80 to 0xBF,
        // which cannot start a character.
        size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 4;
        // Also rejects a character whose continuation bytes run past the end of the text.
        if (extra == 4 || i + extra >= text.size()) {
            at.Error("a name is UTF-8 text");
        }
        // The mask keeps the lead byte's payload bits: 0x1F for two-byte, 0x0F for three-byte and
        // 0x07 for four-byte forms; for example "é" is C3 A9, giving 0x03, then 0x03 << 6 | 0x29 =
        // 0xE9.
        uint32_t c = extra == 0 ? lead : lead & (0x3Fu >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t next = uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                at.Error("a name is UTF-8 text");
            }
            c = c << 6 | (next & 0x3F);
        }
        i += extra + 1;
        // For example U+1F600 minus 0x10000 is 0xF600, which splits into 0xD800 | 0x3D = 0xD83D
        // and 0xDC00 | 0x200 = 0xDE00.
        if (c > 0xFFFF) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 | (c >> 10)));
            out.push_back(char16_t(0xDC00 | (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

// A decoded name as UTF-8 for JSON output. Stored names are whatever flash
// holds, so an unpaired surrogate becomes U+FFFD instead of invalid text.
std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Joins a valid pair back together: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, and the index skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // Writes one to four bytes according to the size of the code point.
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A record is keyed by exactly one of "id" or "name"; the group defaults to 1, the data to empty
// and the name encoding to UTF-16.
formats::StoreRecord LoadRecord(const Node& r) {
    r.Only({"type", "group", "guid", "id", "name", "encoding", "attributes", "data", "widths"});
    if (r.Has("id") == r.Has("name"))
        r.Error("a record has exactly one of \"id\" or \"name\"");
    std::vector<uint8_t> data = r.Has("data") ? r.At("data").Hex() : std::vector<uint8_t>{};
    uint32_t group = r.Has("group") ? uint32_t(r.At("group").Number()) : 1;
    formats::StoreRecord rec;
    if (auto id = r.Find("id")) {
        rec = formats::StoreRecord::ById(group, uint32_t(id->Number()), data);
    } else {
        std::string name = r.At("name").String();
        formats::NameEncoding encoding = formats::NameEncoding::Utf16;
        if (auto e = r.Find("encoding")) {
            std::string text = e->String();
            if (text == "ascii")
                encoding = formats::NameEncoding::Ascii;
            else if (text != "utf16")
                e->Error("encoding is \"ascii\" or \"utf16\", not \"" + text + "\"");
        }
        std::u16string name16 = Utf8ToUtf16(r.At("name"), name);
        rec = formats::StoreRecord::ByName(group, name16, data, encoding);
    }
    // Checked after the record is built, so "encoding" given with "id" is still rejected.
    if (r.Has("encoding") && r.Has("id"))
        r.At("encoding").Error("an id-keyed record has no name encoding");
    if (auto t = r.Find("type"))
        rec.type = uint8_t(t->Number(0xFF));
    if (auto g = r.Find("guid"))
        rec.guid = g->Guid();
    if (auto a = r.Find("attributes"))
        rec.attributes = uint32_t(a->Number());
    // Widths must list four entries, each 0, 1, 2 or 4.
    if (auto w = r.Find("widths")) {
        if (w->Size() != 4)
            w->Error(
                "widths lists four byte counts: attributes, group, name length or id, data size");
        uint8_t widths[4];
        for (size_t i = 0; i < 4; ++i) {
            uint64_t v = w->Item(i).Number(4);
            if (v != 0 && v != 1 && v != 2 && v != 4)
                w->Item(i).Error("a width is 1, 2 or 4 (0 writes size code 3)");
            widths[i] = uint8_t(v);
        }
        rec.WithWidths(widths[0], widths[1], widths[2], widths[3]);
    }
    // Encoding the record once here surfaces a problem at this record's place instead of at the
    // region as a whole.
    try {
        formats::EncodeStoreRecord(rec);
    } catch (const std::exception& e) {
        r.Error(e.what());
    }
    return rec;
}

} // namespace

// The region size defaults to host::kDefaultStoreSize and may be up to 16 MiB, but not below the
// 9-byte header.
std::vector<uint8_t> BuildStoreRegion(const Node& desc) {
    desc.Only({"size", "state", "header_size", "records"});
    uint32_t size =
        desc.Has("size") ? uint32_t(desc.At("size").Number(kFlashSize)) : host::kDefaultStoreSize;
    if (size < 9)
        desc.At("size").Error("a region holds at least its 9-byte header");
    formats::StoreImageBuilder b(size);
    if (auto state = desc.Find("state")) {
        // "current" and "superseded" name the state bytes 0x7C and 0x78; any other value is taken
        // as a number up to 0xFF.
        if (state->IsString() && state->String() == "current")
            b.State(0x7C);
        else if (state->IsString() && state->String() == "superseded")
            b.State(0x78);
        else
            b.State(uint8_t(state->Number(0xFF)));
    }
    if (auto hs = desc.Find("header_size"))
        b.HeaderSize(uint32_t(hs->Number()));
    if (auto records = desc.Find("records")) {
        for (size_t i = 0; i < records->Size(); ++i) {
            Node r = records->Item(i);
            if (r.Has("raw")) {
                r.Only({"raw"});
                // A raw entry's bytes are added unchecked, in its place in the list.
                b.Raw(r.At("raw").Hex());
            } else {
                b.Add(LoadRecord(r));
            }
        }
    }
    // Build throws when the records overflow the region, which is reported at the description.
    try {
        return b.Build();
    } catch (const std::exception& e) {
        desc.Error(std::string("the records do not fit the region: ") + e.what());
    }
}

// Builds the region described in the spec file, writes it to `output` and reports the byte count.
int StoreBuild(const std::string& spec_path, const std::string& output, std::ostream& out) {
    Json doc = ParseJsonFile(spec_path);
    std::vector<uint8_t> region = BuildStoreRegion(Node(doc, spec_path));
    WriteFile(output, region);
    out << "wrote " << region.size() << " bytes to " << output << "\n";
    return 0;
}

int StoreDump(const std::string& path, uint32_t address, bool address_given, bool json,
              std::ostream& out) {
    std::vector<uint8_t> bytes = ReadFile(path);
    std::span<const uint8_t> region(bytes);
    // An address only makes sense inside a full flash image; a file of any other size is taken as
    // a bare region.
    if (address_given && bytes.size() != kFlashSize) {
        Fail(path, "",
             "--address needs a 16 MiB flash image; this file is " + std::to_string(bytes.size()) +
                 " bytes (a region file is dumped from its start, without --address)");
    }
    // A 16 MiB file is always taken as a flash image, even when no address was given.
    if (bytes.size() == kFlashSize) {
        // A flash image: the region at `address`, up to the image's end or
        // the default region size, whichever comes first.
        if (address < kFlashBase) {
            char buf[96];
            std::snprintf(buf, sizeof buf,
                          "address 0x%08X lies outside the flash window 0x%08X-0xFFFFFFFF", address,
                          kFlashBase);
            Fail(path, "", buf);
        }
        uint32_t offset = address - kFlashBase;
        // For example address 0xFFFFF000 gives offset 0xFFF000, and the length is the smaller of
        // the default store size and the 0x1000 bytes left.
        uint32_t length = std::min<uint32_t>(host::kDefaultStoreSize, kFlashSize - offset);
        region = region.subspan(offset, length);
    }
    // A file that is not a flash image is decoded from its first byte.
    formats::StoreDump d = formats::DecodeStore(region);
    if (!json) {
        out << formats::FormatStoreDump(d);
        return 0;
    }
    Json records = Json::array();
    for (const formats::DecodedRecord& r : d.records) {
        Json rec = {{"offset", Hex32(r.offset)},
                    {"length", r.length},
                    {"type", Hex32(r.type)},
                    {"flags", Hex32(r.flags)},
                    {"attributes", Hex32(r.attributes)},
                    {"group", r.group}};
        if (r.guid)
            rec["guid"] = GuidLabel(*r.guid);
        // A record shows its id if it has one, otherwise its name converted to UTF-8.
        if (r.id)
            rec["id"] = Hex32(*r.id);
        else
            rec["name"] = Utf16ToUtf8(r.name_text);
        rec["data"] = HexBytes(r.data.data(), r.data.size());
        records.push_back(rec);
    }
    // The "stop" object tells where decoding stopped and why.
    Json doc = {{"signatureOk", d.signature_ok},
                {"state", Hex32(d.state)},
                {"headerSize", Hex32(d.header_size)},
                {"headerCurrent", d.header_current},
                {"limit", Hex32(d.limit)},
                {"records", records},
                {"stop",
                 {{"offset", Hex32(d.stop_offset)},
                  {"why", formats::StoreStopName(d.stop)},
                  {"detail", d.stop_detail}}}};
    out << doc.dump(2) << "\n";
    return 0;
}

} // namespace peisim
