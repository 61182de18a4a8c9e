/*
 * Turns a defaults database into plain host tables. DefaultsParse fills a DEFAULTS_VIEW with
 * pointers into the database, and ReadDefaults then walks each array of fixed-size records. GUID
 * indexes are resolved through GuidAt and name-pool offsets through NameAt, while values and
 * images are copied out of the view's data area by offset and size.
 */
#include "host/defaults_reader.h"

#include "foundation/mem.h"
#include "settings/defaults_db.h"

namespace host {

namespace {

// Reads CHAR16 units up to the first zero one, each becoming one char: 0x41 stays 'A' and 0xE9
// becomes '?', so the string's length equals the units read before the terminator.
std::string NameAt(const CHAR16* name) {
    std::string out;
    for (uint32_t i = 0;; ++i) {
        uint16_t unit = LoadU16(name + i);
        if (unit == 0) {
            return out;
        }
        out.push_back(unit < 0x80 ? char(unit) : '?');
    }
}

// Entry `index` of the 16-byte GUID array, copied out by value; index 3 is read from byte 48.
EFI_GUID GuidAt(const DEFAULTS_VIEW& view, uint16_t index) {
    EFI_GUID g;
    MemCopy(&g, BytePtr(view.Guids) + 16u * index, 16);
    return g;
}

} // namespace

DefaultsContent ReadDefaults(const uint8_t* db) {
    DEFAULTS_VIEW view = {};
    DefaultsParse(&view, db, nullptr, nullptr);
    DefaultsContent out = {};
    // The first eight 16-bit words are kept as the header counts; only indexes 0, 2, 4, 5 and 6
    // bound the loops below.
    for (int i = 0; i < 8; ++i) {
        out.counts[i] = LoadU16(db + 2 * i);
    }
    const uint16_t variables = out.counts[0], groups = out.counts[2], images = out.counts[4],
                   guids = out.counts[5], pool = out.counts[6];

    for (uint16_t i = 0; i < guids; ++i) {
        out.guids.push_back(GuidAt(view, i));
    }
    // Each name advances `at` by its length plus its terminator, so a five-letter name moves it by
    // 6 units.
    for (uint32_t at = 0; at < pool;) {
        std::string name = NameAt(view.NamePool + at);
        at += uint32_t(name.size()) + 1;
        out.pool_names.push_back(std::move(name));
    }
    for (uint16_t v = 0; v < variables; ++v) {
        const uint8_t* rec = BytePtr(view.Variables) + 16u * v;
        DefaultsVariableInfo info;
        info.name = NameAt(view.NamePool + LoadU16(rec));
        info.guid = GuidAt(view, LoadU16(rec + 2));
        info.size = LoadU16(rec + 4);
        const uint16_t first = LoadU16(rec + 6), count = LoadU16(rec + 8);
        // The bound is computed in 32 bits so first + count cannot wrap in 16; first 65535 with
        // count 2 ends at 65537.
        for (uint32_t f = first; f < uint32_t(first) + count; ++f) {
            const uint8_t* field = BytePtr(view.Fields) + 12u * f;
            info.fields.push_back({LoadU32(field), GuidAt(view, LoadU16(field + 4)),
                                   LoadU16(field + 6), LoadU16(field + 8)});
        }
        out.variables.push_back(std::move(info));
    }
    for (uint16_t g = 0; g < groups; ++g) {
        const uint8_t* group = BytePtr(view.Groups) + 8u * g;
        const EFI_GUID guid = GuidAt(view, LoadU16(group));
        const uint16_t first = LoadU16(group + 2), count = LoadU16(group + 4);
        for (uint32_t i = first; i < uint32_t(first) + count; ++i) {
            const uint8_t* rec = BytePtr(view.IdEntries) + 8u * i;
            const uint16_t offset = LoadU16(rec + 4), size = LoadU16(rec + 6);
            out.ids.push_back(
                {guid, LoadU32(rec), offset,
                 std::vector<uint8_t>(view.Data + offset, view.Data + offset + size)});
        }
    }
    for (uint16_t i = 0; i < images; ++i) {
        const uint8_t* rec = BytePtr(view.Images) + 8u * i;
        const uint16_t offset = LoadU16(rec + 4), size = LoadU16(rec + 6);
        out.images.push_back({NameAt(view.NamePool + LoadU16(rec)), GuidAt(view, LoadU16(rec + 2)),
                              offset,
                              std::vector<uint8_t>(view.Data + offset, view.Data + offset + size)});
    }
    return out;
}

} // namespace host
