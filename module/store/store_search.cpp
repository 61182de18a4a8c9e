// The store search: finds the record of a (GUID, id or name) key in a region
// and copies its value out; decodes packed booleans.
#include "foundation/mem.h"
#include "platform/platform.h"
#include "settings/setting_context.h"
#include "store/store.h"

BOOLEAN StoreRecordMatches(const STORE_CURSOR* cursor, const CHAR16* name, uint32_t id) {
    if (name == nullptr) {
        // Name-keyed records carry Id 0, so they never match an id.
        return id != 0 && cursor->Id == id ? TRUE : FALSE;
    }
    if (name[0] == 0) {
        // An empty name would otherwise equal the empty "name" of an
        // id-keyed record; it names nothing.
        return FALSE;
    }
    const uint8_t* region = PlatformFlashPointer(cursor->Descriptor->Region);
    if (region == nullptr) {
        return FALSE;
    }
    // The record holds one byte per character, or UTF-16LE (the key is
    // UTF-16 in little-endian memory); either way a character is compared as
    // an unsigned 16-bit value, and only bytes inside the stored name are
    // read.
    const uint8_t* stored = region + cursor->NameOffset;
    uint32_t unit = (cursor->Flags & STORE_FLAG_ASCII_NAME) != 0 ? 1 : 2;
    uint32_t length = cursor->NameLength;
    uint32_t at = 0;
    for (const CHAR16* c = name; *c != 0; ++c, at += unit) {
        if (unit > length - at) {
            return FALSE;
        }
        uint16_t stored_char = unit == 1 ? stored[at] : LoadU16(stored + at);
        if (stored_char != *c) {
            return FALSE;
        }
    }
    return at == length ? TRUE : FALSE;
}

namespace {

// Where each integer field of a record ends, for each SizeCodes byte
// (decoded), counted from the record's start for a record without GUID and
// name: a GUID moves the key and the data size 16 bytes further, a name
// moves the data size by its length. A field of width w is read as the four
// bytes that end where it ends, shifted right by 32 - 8w: those bytes lie
// inside the record, since every field ends at least 4 bytes (the header and
// the field) after the record's start. One table lookup thus gives every
// width and place, where a loop over the four size codes would work them out
// for every record the search passes.
struct STORE_RECORD_LAYOUT {
    uint8_t EndAttributes; // 0: one of the four size codes is 3 (the record is invalid)
    uint8_t EndGroup;
    uint8_t EndKey;
    uint8_t EndDataSize;
    uint8_t ShiftAttributes; // 32 - 8 * the field's width
    uint8_t ShiftGroup;
    uint8_t ShiftKey;
    uint8_t ShiftDataSize;
};
static_assert(sizeof(STORE_RECORD_LAYOUT) == 8);
static_assert(offsetof(STORE_RECORD_LAYOUT, ShiftAttributes) == 4);

struct STORE_RECORD_LAYOUTS {
    STORE_RECORD_LAYOUT ByCodes[256];
};

constexpr STORE_RECORD_LAYOUTS StoreMakeRecordLayouts() {
    STORE_RECORD_LAYOUTS t{};
    for (uint32_t codes = 0; codes < 256; ++codes) {
        uint32_t end = 3;
        uint8_t ends[4] = {};
        uint8_t shifts[4] = {};
        bool valid = true;
        for (uint32_t field = 0; field < 4; ++field) {
            const uint32_t code = (codes >> (6 - 2 * field)) & 3;
            valid = valid && code != 3;
            end += 1u << code;
            ends[field] = uint8_t(end);
            shifts[field] = uint8_t(32 - 8 * (1u << code));
        }
        if (valid) {
            t.ByCodes[codes] = {ends[0],   ends[1],   ends[2],   ends[3],
                                shifts[0], shifts[1], shifts[2], shifts[3]};
        }
    }
    return t;
}

constexpr STORE_RECORD_LAYOUTS StoreRecordLayouts = StoreMakeRecordLayouts();
static_assert(StoreRecordLayouts.ByCodes[0x04].EndGroup == 5 &&
                  StoreRecordLayouts.ByCodes[0x04].EndKey == 7 &&
                  StoreRecordLayouts.ByCodes[0x04].EndDataSize == 8 &&
                  StoreRecordLayouts.ByCodes[0x04].ShiftKey == 16,
              "the worked example: 1-byte attributes, group and data size, 2-byte id");
static_assert(StoreRecordLayouts.ByCodes[0xAA].EndDataSize == 19 &&
                  StoreRecordLayouts.ByCodes[0xAA].ShiftDataSize == 0,
              "all four fields 4 bytes wide");
static_assert(StoreRecordLayouts.ByCodes[0x03].EndAttributes == 0 &&
                  StoreRecordLayouts.ByCodes[0xC0].EndAttributes == 0,
              "size code 3 marks an invalid record");

// A record as decoded; places are counted from the record's start.
struct STORE_DECODED {
    uint32_t Length;
    uint32_t Attributes;
    uint32_t GroupNumber;
    uint32_t Key;    // the NameLength-or-Id field's value
    uint32_t GuidAt; // 0 when the record carries no GUID
    uint32_t NameAt; // just past the key field
    uint32_t DataAt; // just past the data size field
    uint32_t DataSize;
    const STORE_RECORD_LAYOUT* Layout;
};

// The complemented integer that ends at `end` and is 32 - shift bits wide.
inline __attribute__((always_inline)) uint32_t StoreFieldEndingAt(const uint8_t* end,
                                                                  uint8_t shift) {
    return ~LoadU32(end - 4) >> shift;
}

// Decodes the record at r, whose first three bytes (type, flags and size
// codes, decoded) are given, with room bytes (at least 3) up to the walk's
// limit: true exactly where StoreCursorNext gives true for the same record,
// and nothing at or past the limit is read. StoreCursorNext decodes field by
// field into the cursor; the search, which looks at a few fields of every
// record it passes, decodes them here, and lets the cursor decode the one
// record it stops at. The rules are all conditions on the one record, so
// they are checked in the order that costs least: first that the fixed part
// (the header bytes, the four integer fields and the GUID, at most 35 bytes,
// so their sum cannot wrap) and one data byte fit, then the name and the
// data, each of n bytes as n <= room - p.
inline __attribute__((always_inline)) bool DecodeRecord(const uint8_t* r, uint32_t room,
                                                        uint8_t type, uint8_t flags, uint8_t codes,
                                                        STORE_DECODED* out) {
    const STORE_RECORD_LAYOUT* entry = &StoreRecordLayouts.ByCodes[codes];
    // The entry's address is taken once: its fields are then reached from a
    // register, where each would otherwise name the table's address (one
    // relocation and four more code bytes each).
    __asm__("" : "+r"(entry));
    const STORE_RECORD_LAYOUT& layout = *entry;
    if (!StoreTypeAndFlagsValid(type, flags) || layout.EndAttributes == 0) {
        return false;
    }
    out->Layout = &layout;
    uint32_t guid = 0;
    out->GuidAt = 0;
    if ((flags & STORE_FLAG_HAS_GUID) != 0) {
        out->GuidAt = layout.EndGroup;
        guid = sizeof(EFI_GUID);
    }
    const uint32_t name_at = layout.EndKey + guid;
    uint32_t p = layout.EndDataSize + guid; // the data, when there is no name
    if (p >= room) {
        return false;
    }
    const uint32_t group = StoreFieldEndingAt(r + layout.EndGroup, layout.ShiftGroup);
    const uint32_t key = StoreFieldEndingAt(r + name_at, layout.ShiftKey);
    // Only the attributes may be 0: the group number, the key and the data
    // size may not.
    if (group == 0 || key == 0) {
        return false;
    }
    out->Attributes = StoreFieldEndingAt(r + layout.EndAttributes, layout.ShiftAttributes);
    out->GroupNumber = group;
    out->Key = key;
    out->NameAt = name_at;
    if ((flags & STORE_FLAG_ID_KEYED) == 0) {
        // The name lies before the data size; one data byte must follow.
        if (key > room - p - 1) {
            return false;
        }
        p += key;
    }
    const uint32_t data_size = StoreFieldEndingAt(r + p, layout.ShiftDataSize);
    // A record that ends exactly at the limit is accepted.
    if (data_size == 0 || data_size > room - p) {
        return false;
    }
    out->DataSize = data_size;
    out->DataAt = p;
    out->Length = p + data_size;
    return true;
}

} // namespace

namespace {

// The search behind StoreFindRecord and StoreGetValue: the address of the
// key's record, with *at its place in the region and *found its decoding,
// which is all a lookup needs of it (the cursor decodes nothing then); null
// when there is none, with *at where the walk ended.
const uint8_t* StoreSearch(STORE_CURSOR* cursor, const EFI_GUID* guid, const CHAR16* name,
                           uint32_t id, uint32_t* at_out, STORE_DECODED* found) {
    // No valid record has group number 0 and none lies at offset 0, so 0
    // means "not yet known" for both.
    uint32_t group = 0;
    uint32_t fallback = 0;
    // The walk of StoreCursorNext, with each record decoded only as far as
    // the search needs; the cursor decodes a record only where a name is
    // compared.
    STORE_DESCRIPTOR* descriptor = cursor->Descriptor;
    const uint32_t region_address = descriptor->Region;
    const uint32_t limit = StoreRoomBelowTop(region_address, cursor->Limit);
    const uint8_t* region = PlatformFlashPointer(region_address);
    uint32_t at = cursor->Offset + cursor->Length;
    STORE_DECODED record;
    while (region != nullptr && at < limit && limit - at >= 3) {
        const uint8_t* r = region + at;
        const uint8_t type = uint8_t(~r[0]);
        const uint8_t flags = uint8_t(~r[1]);
        if (!DecodeRecord(r, limit - at, type, flags, uint8_t(~r[2]), &record)) {
            break;
        }
        if (record.GuidAt != 0) {
            StoreRecentAdd(descriptor, at);
            if (group == 0 && GuidEqual(r + record.GuidAt, guid)) {
                group = record.GroupNumber;
            }
        }
        // No valid record has group number 0, so none matches before the
        // key's GUID has given its group.
        if (record.GroupNumber == group) {
            bool matches;
            if (name == nullptr) {
                // A key is never 0, so id 0 matches nothing; a name length
                // is no id.
                matches = record.Key == id && (flags & STORE_FLAG_ID_KEYED) != 0;
            } else {
                StoreCursorAt(cursor, at);
                matches = StoreRecordMatches(cursor, name, id) != FALSE;
            }
            // A deleted record is passed by; the last fallback is kept in
            // case no active record follows.
            if (matches && type != STORE_TYPE_DELETED) {
                // Only what a lookup uses is copied out, so that the record
                // can stay in registers.
                found->Attributes = record.Attributes;
                found->DataAt = record.DataAt;
                found->DataSize = record.DataSize;
                if (type == STORE_TYPE_ACTIVE) {
                    *at_out = at;
                    return r;
                }
                fallback = at;
            }
        }
        at += record.Length;
    }
    *at_out = at;
    if (fallback == 0) {
        return nullptr;
    }
    *at_out = fallback;
    return region + fallback;
}

} // namespace

BOOLEAN StoreFindRecord(STORE_CURSOR* cursor, const EFI_GUID* guid, const CHAR16* name,
                        uint32_t id) {
    uint32_t at;
    STORE_DECODED found;
    const bool hit = StoreSearch(cursor, guid, name, id, &at, &found) != nullptr;
    // The cursor is left on the record found, or where the walk ended, as a
    // walk with StoreCursorNext leaves it.
    const BOOLEAN decoded = StoreCursorAt(cursor, at);
    return hit ? decoded : FALSE;
}

void DecodePackedBool(uint32_t value, uint8_t* out) {
    // 16 cells of 2 bits from the least significant: bit 0 clear marks a
    // cell in use, bit 1 holds its value; the first free cell ends the list.
    // A value of 0 has all 16 cells in use, each holding 0, so it gives 0.
    for (uint32_t shift = 0; shift < 32; shift += 2) {
        uint32_t bits = value >> shift;
        if ((bits & 1) != 0) {
            return;
        }
        *out = uint8_t((bits >> 1) & 1);
    }
}

EFI_STATUS StoreGetValue(SETTING_CONTEXT* context, const CHAR16* name, uint32_t id,
                         const EFI_GUID* guid, uint32_t* attributes, uint32_t* size, void* buffer,
                         uint8_t* flag) {
    STORE_CURSOR cursor;
    StoreCursorInit(&cursor, &context->Store);
    uint32_t at;
    STORE_DECODED found;
    const uint8_t* record = StoreSearch(&cursor, guid, name, id, &at, &found);
    if (record == nullptr) {
        return EFI_NOT_FOUND;
    }
    EFI_STATUS status = EFI_SUCCESS;
    if (*size < found.DataSize) {
        status = EFI_BUFFER_TOO_SMALL;
    } else if (buffer != nullptr) {
        MemCopy(buffer, record + found.DataAt, found.DataSize);
    }
    if (attributes != nullptr) {
        *attributes = found.Attributes;
    }
    *size = found.DataSize;
    if (flag != nullptr) {
        *flag = (uint8_t(~record[1]) & STORE_FLAG_REPORTED) != 0 ? 1 : 0;
    }
    return status;
}

EFI_STATUS StoreGetPackedBool(SETTING_CONTEXT* context, uint32_t id, const EFI_GUID* guid,
                              uint32_t* size, uint8_t* value) {
    uint32_t data = 0;
    uint32_t data_size = sizeof data;
    EFI_STATUS status =
        StoreGetValue(context, nullptr, id, guid, nullptr, &data_size, &data, nullptr);
    // Only a record of exactly four bytes is a packed boolean.
    if (status != EFI_SUCCESS || data_size != sizeof data) {
        return EFI_NOT_FOUND;
    }
    status = EFI_SUCCESS;
    if (*size == 0) {
        status = EFI_BUFFER_TOO_SMALL;
    } else {
        DecodePackedBool(data, value);
    }
    *size = 1;
    return status;
}
