// Small hand-made defaults databases for the lookup tests: tables are laid
// out exactly in the given order (nothing is sorted here), so a test can
// place GUIDs and ids the way it needs them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/efi_types.h"

namespace settings_test {

// A test fills guids, vars and groups directly and then calls Build. Records refer to GUIDs by
// their index in guids, and ids are stored group by group in exactly the order given.
struct DbBuilder {
    struct Var {
        std::u16string name;
        uint16_t guid_index;
        uint16_t size;
    };
    struct Id {
        uint32_t id;
        std::vector<uint8_t> value;
    };
    struct Group {
        uint16_t guid_index;
        std::vector<Id> ids;
    };
    std::vector<EFI_GUID> guids;
    std::vector<Var> vars;
    std::vector<Group> groups;

    // The database bytes, placed `misalign` bytes into the returned vector.
    std::vector<uint8_t> Build(size_t misalign = 0) const {
        // The vector starts with misalign zero bytes, so the header lies at db[misalign] and every
        // offset inside the database counts from there.
        std::vector<uint8_t> db(misalign);
        // Both writers append little-endian bytes, and u16 keeps only the low 16 bits, so each
        // count, offset and size must stay below 65536.
        auto u16 = [&](uint32_t v) {
            db.push_back(uint8_t(v));
            db.push_back(uint8_t(v >> 8));
        };
        auto u32 = [&](uint32_t v) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        };
        // Names share one UTF-16 pool, each followed by a 0 unit, and a record keeps its name's
        // start in units. Thus "Other" gets offset 0 and leaves the pool 6 units long.
        std::vector<uint16_t> pool;
        std::vector<uint16_t> name_offsets;
        for (const Var& v : vars) {
            name_offsets.push_back(uint16_t(pool.size()));
            pool.insert(pool.end(), v.name.begin(), v.name.end());
            pool.push_back(0);
        }
        std::vector<uint8_t> data;
        size_t id_count = 0;
        for (const Group& g : groups) {
            id_count += g.ids.size();
        }
        u16(uint32_t(vars.size()));
        u16(0); // fields
        u16(uint32_t(groups.size()));
        u16(uint32_t(id_count));
        u16(0); // images
        u16(uint32_t(guids.size()));
        u16(uint32_t(pool.size()));
        u16(0); // data size, patched below
        for (size_t i = 0; i < vars.size(); ++i) {
            u16(name_offsets[i]);
            u16(vars[i].guid_index);
            u16(vars[i].size);
            u16(0);
            u16(0);
            for (int k = 0; k < 6; ++k) {
                db.push_back(0);
            }
        }
        uint32_t first = 0;
        // first counts the id records before each group, so a group owns ids [first, first +
        // count). Groups of 3 and 1 ids get first 0 and 3.
        for (const Group& g : groups) {
            u16(g.guid_index);
            u16(first);
            u16(uint32_t(g.ids.size()));
            u16(0);
            first += uint32_t(g.ids.size());
        }
        // Each 8-byte id record holds the 32-bit id, then the value's offset into the data area
        // and its length. Values are packed in the same order, so four one- and two-byte values
        // land at offsets 0, 1, 2 and 3.
        for (const Group& g : groups) {
            for (const Id& e : g.ids) {
                u32(e.id);
                u16(uint32_t(data.size()));
                u16(uint32_t(e.value.size()));
                data.insert(data.end(), e.value.begin(), e.value.end());
            }
        }
        for (const EFI_GUID& g : guids) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
            db.insert(db.end(), p, p + 16);
        }
        for (uint16_t unit : pool) {
            u16(unit);
        }
        db.insert(db.end(), data.begin(), data.end());
        // The data size is known only now, so it is patched into the eighth header field, 14 bytes
        // past the misalignment.
        db[misalign + 14] = uint8_t(data.size());
        db[misalign + 15] = uint8_t(data.size() >> 8);
        return db;
    }
};

} // namespace settings_test
