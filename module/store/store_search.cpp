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

BOOLEAN StoreFindRecord(STORE_CURSOR* cursor, const EFI_GUID* guid, const CHAR16* name,
                        uint32_t id) {
    // No valid record has group number 0 and none lies at offset 0, so 0
    // means "not yet known" for both.
    uint32_t group = 0;
    uint32_t fallback = 0;
    while (StoreCursorNext(cursor)) {
        if (cursor->GuidOffset != 0) {
            StoreRecentAdd(cursor->Descriptor, cursor->Offset);
            if (group == 0) {
                // The record lies inside the region (the walk checked it).
                const uint8_t* region = PlatformFlashPointer(cursor->Descriptor->Region);
                if (region != nullptr && GuidEqual(region + cursor->GuidOffset, guid)) {
                    group = cursor->GroupNumber;
                }
            }
        }
        // No valid record has group number 0, so none matches before the
        // key's GUID has given its group.
        if (cursor->GroupNumber != group || !StoreRecordMatches(cursor, name, id)) {
            continue;
        }
        if (cursor->Type == STORE_TYPE_ACTIVE) {
            return TRUE;
        }
        if (cursor->Type == STORE_TYPE_FALLBACK) {
            fallback = cursor->Offset;
        }
    }
    if (fallback != 0) {
        return StoreCursorAt(cursor, fallback);
    }
    return FALSE;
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
    if (!StoreFindRecord(&cursor, guid, name, id)) {
        return EFI_NOT_FOUND;
    }
    EFI_STATUS status = EFI_SUCCESS;
    if (*size < cursor.DataSize) {
        status = EFI_BUFFER_TOO_SMALL;
    } else if (buffer != nullptr) {
        const uint8_t* region = PlatformFlashPointer(cursor.Descriptor->Region);
        if (region == nullptr) {
            return EFI_NOT_FOUND;
        }
        MemCopy(buffer, region + cursor.DataOffset, cursor.DataSize);
    }
    if (attributes != nullptr) {
        *attributes = cursor.Attributes;
    }
    *size = cursor.DataSize;
    if (flag != nullptr) {
        *flag = (cursor.Flags & STORE_FLAG_REPORTED) != 0 ? 1 : 0;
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
