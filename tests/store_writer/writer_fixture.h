// The store writer on the default board's flash: the layout, pending values
// as tests write them, a second reader (formats::DecodeStore and the lookup
// rules, written apart from the writer) that gives the value of every key
// the store holds, and the check that a store is in one clean state.
#pragma once

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "formats/nvram/store_image.h"
#include "foundation/guids.h"
#include "host/board.h"
#include "host/flash.h"
#include "store_writer/store_writer.h"

namespace writer_test {

inline constexpr EFI_GUID kGuidA = MakeGuid("5E0D6A41-7B2C-4C1E-9A3F-0D5B6C7E8F90");
inline constexpr EFI_GUID kGuidB = MakeGuid("A1B2C3D4-E5F6-4708-9A1B-2C3D4E5F6071");

inline STORE_WRITER_LAYOUT DefaultLayout() {
    uint32_t base = host::DefaultStoreBase();
    return STORE_WRITER_LAYOUT{base, base + 0x8000, 0x7000, base + 0x7000, base + 0xF000, 0x1000};
}

// One pending value as a test writes it.
struct Change {
    EFI_GUID guid = kGuidA;
    uint32_t id = 0;
    std::u16string name; // a name key when not empty
    bool ascii = false;
    bool remove = false;
    std::vector<uint8_t> data;
    uint32_t attributes = 0x07;

    static Change Id(uint32_t id, std::vector<uint8_t> data, const EFI_GUID& g = kGuidA) {
        Change c;
        c.guid = g;
        c.id = id;
        c.data = std::move(data);
        return c;
    }
    static Change Delete(uint32_t id, const EFI_GUID& g = kGuidA) {
        Change c;
        c.guid = g;
        c.id = id;
        c.remove = true;
        return c;
    }
    static Change Name(std::u16string name, std::vector<uint8_t> data, const EFI_GUID& g = kGuidA) {
        Change c;
        c.guid = g;
        c.name = std::move(name);
        c.data = std::move(data);
        return c;
    }
};

// The entries for a list of changes (they point into it).
inline std::vector<STORE_PENDING> Entries(const std::vector<Change>& changes) {
    std::vector<STORE_PENDING> out;
    for (const Change& c : changes) {
        STORE_PENDING p{};
        p.Guid = c.guid;
        p.Id = c.name.empty() ? c.id : 0;
        p.Name = c.name.empty() ? nullptr : reinterpret_cast<const CHAR16*>(c.name.data());
        p.NameLength = uint32_t(c.name.size());
        p.AsciiName = c.ascii ? 1 : 0;
        p.Delete = c.remove ? 1 : 0;
        p.Attributes = c.attributes;
        p.Data = c.data.empty() ? nullptr : c.data.data();
        p.Size = uint32_t(c.data.size());
        out.push_back(p);
    }
    return out;
}

inline EFI_STATUS Commit(const STORE_FLASH* flash, const std::vector<Change>& changes,
                         STORE_COMMIT_RESULT* result = nullptr,
                         const STORE_WRITER_LAYOUT& layout = DefaultLayout()) {
    std::vector<STORE_PENDING> entries = Entries(changes);
    std::vector<uint8_t> scratch(StoreWriterScratchSize(&layout));
    return StoreCommit(flash, &layout, entries.data(), uint32_t(entries.size()), scratch.data(),
                       uint32_t(scratch.size()), result);
}

// ---- The second reader ----

struct Key {
    std::array<uint8_t, 16> guid{};
    bool is_name = false;
    uint32_t id = 0;
    std::u16string name;
    bool operator<(const Key& o) const {
        return std::tie(guid, is_name, id, name) < std::tie(o.guid, o.is_name, o.id, o.name);
    }
    bool operator==(const Key& o) const = default;
};

inline Key KeyOf(const Change& c) {
    Key k;
    std::memcpy(k.guid.data(), &c.guid, 16);
    k.is_name = !c.name.empty();
    k.id = k.is_name ? 0 : c.id;
    k.name = c.name;
    return k;
}

inline std::string KeyName(const Key& k) {
    EFI_GUID g;
    std::memcpy(&g, k.guid.data(), 16);
    char text[64];
    std::snprintf(text, sizeof text, "%08X/", g.Data1);
    std::string s = text;
    if (k.is_name) {
        for (char16_t c : k.name)
            s += c < 0x80 ? char(c) : '?';
    } else {
        std::snprintf(text, sizeof text, "0x%X", k.id);
        s += text;
    }
    return s;
}

inline bool HeaderCurrent(const std::vector<uint8_t>& region) {
    return region.size() >= 9 && std::memcmp(region.data(), "QNVS", 4) == 0 && region[8] == 0x7C;
}

// The region the reader reads: the primary while its header is current.
inline uint32_t ReaderRegion(host::FlashWindow& f, const STORE_WRITER_LAYOUT& l) {
    return HeaderCurrent(f.Read(l.StoreBase, 9)) ? l.StoreBase : l.AltStoreBase;
}

using View = std::map<Key, std::vector<uint8_t>>;

// Every key the store answers, with its value, by the lookup's rules: a
// GUID's group is the one its first carrier gives; the first 0x05 record
// of a key wins, else its last 0x15; 0x55 never.
inline View ReaderView(host::FlashWindow& f, const STORE_WRITER_LAYOUT& l = DefaultLayout()) {
    std::vector<uint8_t> region = f.Read(ReaderRegion(f, l), l.StoreSize);
    formats::StoreDump dump = formats::DecodeStore(region);
    std::map<std::array<uint8_t, 16>, std::pair<uint32_t, size_t>> bound; // group, first index
    for (size_t i = 0; i < dump.records.size(); ++i) {
        const formats::DecodedRecord& r = dump.records[i];
        if (r.guid) {
            std::array<uint8_t, 16> g;
            std::memcpy(g.data(), &*r.guid, 16);
            bound.emplace(g, std::make_pair(r.group, i));
        }
    }
    View view;
    std::map<Key, bool> decided; // a 0x05 record answered
    for (const auto& [guid, at] : bound) {
        for (size_t i = at.second; i < dump.records.size(); ++i) {
            const formats::DecodedRecord& r = dump.records[i];
            if (r.group != at.first)
                continue;
            Key k;
            k.guid = guid;
            k.is_name = !r.id.has_value();
            k.id = r.id.value_or(0);
            if (k.is_name) {
                if ((r.flags & 1) == 0 && r.name.size() % 2 != 0)
                    continue; // no name key matches it
                k.name = r.name_text;
            }
            if (decided[k])
                continue;
            if (r.type == 0x05) {
                view[k] = r.data;
                decided[k] = true;
            } else if (r.type == 0x15) {
                view[k] = r.data;
            }
        }
    }
    return view;
}

// What keeps the store from one clean state, in words; empty when clean:
// one current header, no 0x15 record, at most one 0x05 record per key and
// nothing but erased flash behind the last record.
inline std::string Dirt(host::FlashWindow& f, const STORE_WRITER_LAYOUT& l = DefaultLayout()) {
    std::string out;
    bool p = HeaderCurrent(f.Read(l.StoreBase, 9));
    bool a = HeaderCurrent(f.Read(l.AltStoreBase, 9));
    if (p && a)
        out += "two current headers; ";
    if (!p && !a)
        out += "no current header; ";
    std::vector<uint8_t> region = f.Read(ReaderRegion(f, l), l.StoreSize);
    formats::StoreDump dump = formats::DecodeStore(region);
    std::map<std::tuple<uint32_t, bool, uint32_t, std::u16string>, int> active;
    for (const formats::DecodedRecord& r : dump.records) {
        if (r.type == 0x15)
            out += "a 0x15 record at " + std::to_string(r.offset) + "; ";
        if (r.type == 0x05 &&
            ++active[{r.group, r.id.has_value(), r.id.value_or(0), r.name_text}] == 2)
            out += "a second 0x05 record of one key at " + std::to_string(r.offset) + "; ";
    }
    for (uint32_t i = dump.stop_offset; i < dump.limit; ++i) {
        if (region[i] != 0xFF) {
            out += "written bytes behind the last record at " + std::to_string(i) + "; ";
            break;
        }
    }
    return out;
}

// The view with the changes applied: what the store should answer after a
// commit.
inline View Apply(View view, const std::vector<Change>& changes) {
    for (const Change& c : changes) {
        if (c.remove)
            view.erase(KeyOf(c));
        else
            view[KeyOf(c)] = c.data;
    }
    return view;
}

inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

} // namespace writer_test
