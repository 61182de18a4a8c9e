// The store region, its header and the walk over its records.
//
// Flash can hold anything, so the walk trusts nothing it reads: every field
// is checked to lie inside [Region, Region + Limit) before it is read. The
// walk keeps its position p at or below the limit and checks each step of n
// bytes as n <= limit - p, so a huge NameLength or DataSize ends the walk
// instead of wrapping around.
#include "foundation/mem.h"
#include "platform/platform.h"
#include "settings/setting_context.h"
#include "store/store.h"

namespace {

// The region's header when it is mapped, lies below the top of the address
// space and carries the signature; null otherwise.
const STORE_HEADER* SignedHeader(const STORE_DESCRIPTOR* descriptor) {
    uint32_t region = descriptor->Region;
    if (StoreRoomBelowTop(region, sizeof(STORE_HEADER)) < sizeof(STORE_HEADER)) {
        return nullptr;
    }
    const auto* header = reinterpret_cast<const STORE_HEADER*>(PlatformFlashPointer(region));
    if (header == nullptr || LoadU32(&header->Signature) != STORE_SIGNATURE) {
        return nullptr;
    }
    return header;
}

STORE_RECENT_LIST* RecentListOf(STORE_DESCRIPTOR* descriptor) {
    // The list sits in the same SETTING_CONTEXT, a fixed distance in front.
    return reinterpret_cast<STORE_RECENT_LIST*>(BytePtr(descriptor) - STORE_RECENT_LIST_DISTANCE);
}

// The width of a size code: 0, 1, 2 give 1, 2, 4 bytes, 3 gives 0.
uint32_t CodeWidth(uint32_t code) {
    return (1u << (code & 3)) & 7;
}

} // namespace

void StoreDescriptorInit(STORE_DESCRIPTOR* descriptor, uint32_t region, uint32_t size) {
    descriptor->Zero[0] = 0;
    descriptor->Zero[1] = 0;
    descriptor->Region = region;
    descriptor->RegionCopy = region;
    descriptor->Size = size;
    descriptor->FirstRecord = STORE_FIRST_RECORD;
    descriptor->HighWater = 0;
}

BOOLEAN StoreHeaderIsCurrent(const STORE_DESCRIPTOR* descriptor) {
    const STORE_HEADER* header = SignedHeader(descriptor);
    return header != nullptr && header->State == STORE_STATE_CURRENT ? TRUE : FALSE;
}

void StoreAdoptHeaderSize(STORE_DESCRIPTOR* descriptor) {
    const STORE_HEADER* header = SignedHeader(descriptor);
    // The size is valid in either state: '|' and 'x' differ in bit 2 only,
    // and no other state byte has the bits of '|' with bit 2 set.
    if (header == nullptr || (header->State | 4) != STORE_STATE_CURRENT) {
        return;
    }
    // The header may only shrink the region: a damaged or hostile size must
    // not send the walk past the area the layout gave.
    uint32_t header_size = ~LoadU32(&header->SizeComplemented);
    if (header_size < descriptor->Size) {
        descriptor->Size = header_size;
    }
}

void StoreResetRecent(STORE_DESCRIPTOR* descriptor) {
    RecentListOf(descriptor)->Count = 0;
    descriptor->HighWater = 0;
}

void StoreCursorInit(STORE_CURSOR* cursor, STORE_DESCRIPTOR* descriptor) {
    cursor->Descriptor = descriptor;
    cursor->Limit = descriptor->Size;
    cursor->Offset = STORE_FIRST_RECORD;
    cursor->Length = 0;
    cursor->Type = 0;
}

uint8_t SizeCodeWidth(uint8_t size_codes, uint8_t mask) {
    if (mask == 0) {
        return 0;
    }
    while ((mask & 1) == 0) {
        size_codes >>= 1;
        mask >>= 1;
    }
    return uint8_t(CodeWidth(size_codes));
}

uint32_t ReadComplementedInt(const uint8_t* address, uint32_t width) {
    uint32_t value = 0;
    for (uint32_t i = width; i > 0; --i) {
        value = (value << 8) | uint8_t(~address[i - 1]);
    }
    return value;
}

BOOLEAN StoreCursorNext(STORE_CURSOR* cursor) {
    uint32_t region_address = cursor->Descriptor->Region;
    uint32_t start = cursor->Offset + cursor->Length;
    cursor->Offset = start;
    // Length stays 0 (the walk's end) unless a valid record is decoded.
    cursor->Length = 0;
    uint32_t limit = StoreRoomBelowTop(region_address, cursor->Limit);
    if (start >= limit) {
        return FALSE;
    }
    const uint8_t* region = PlatformFlashPointer(region_address);
    if (region == nullptr || limit - start < 3) {
        return FALSE;
    }
    uint8_t type = uint8_t(~region[start]);
    uint8_t flags = uint8_t(~region[start + 1]);
    uint8_t codes = uint8_t(~region[start + 2]);
    cursor->Type = type;
    cursor->Flags = flags;
    cursor->SizeCodes = codes;
    // The validity rules (see StoreRecordIsValid) are applied as soon as the
    // bytes they look at are decoded, so that a broken record ends the walk
    // without being read further. The header bytes: one of the three types,
    // no reserved flag, and no size code 3 (a field of width 0).
    if (!StoreTypeAndFlagsValid(type, flags) || (codes & (codes >> 1) & 0x55) != 0) {
        return FALSE;
    }
    cursor->GuidOffset = 0;

    // The four integer fields in storage order (Attributes, GroupNumber,
    // NameLength or Id, DataSize), each followed by the bytes it announces:
    // the GUID after the group number, the name after its length, the data
    // after its size.
    uint32_t p = start + 3;
    for (uint32_t field = 0; field < 4; ++field) {
        // No size code is 3 here: codes 0, 1, 2 give 1, 2, 4 bytes.
        uint32_t width = 1u << ((cursor->SizeCodes >> (6 - 2 * field)) & 3);
        BytePtr(cursor)[offsetof(STORE_CURSOR, AttributesWidth) + field] = uint8_t(width);
        if (width > limit - p) {
            return FALSE;
        }
        uint32_t value = ReadComplementedInt(region + p, width);
        p += width;
        // Only the attributes may be 0: the group number, the id or name
        // length (the record's key) and the data size may not.
        if (field != 0 && value == 0) {
            return FALSE;
        }
        uint32_t follows = 0;
        if (field == 0) {
            cursor->Attributes = value;
        } else if (field == 1) {
            cursor->GroupNumber = value;
            if ((cursor->Flags & STORE_FLAG_HAS_GUID) != 0) {
                cursor->GuidOffset = p;
                follows = sizeof(EFI_GUID);
            }
        } else if (field == 2) {
            // The key: an id, or the length of the name that follows.
            cursor->NameOffset = p;
            if ((cursor->Flags & STORE_FLAG_ID_KEYED) == 0) {
                follows = value;
            }
            cursor->NameLength = follows;
            cursor->Id = value - follows;
        } else {
            cursor->DataSize = value;
            cursor->DataOffset = p;
            follows = value;
        }
        // A record that ends exactly at the limit is accepted.
        if (follows > limit - p) {
            return FALSE;
        }
        p += follows;
    }
    cursor->Length = p - cursor->Offset;
    return TRUE;
}

BOOLEAN StoreCursorAt(STORE_CURSOR* cursor, uint32_t offset) {
    cursor->Length = 0;
    cursor->Offset = offset;
    return StoreCursorNext(cursor);
}

BOOLEAN StoreRecordIsValid(const STORE_CURSOR* cursor) {
    uint8_t flags = cursor->Flags;
    if (!StoreTypeAndFlagsValid(cursor->Type, flags)) {
        return FALSE;
    }
    for (uint32_t field = 0; field < 4; ++field) {
        if (BytePtr(cursor)[offsetof(STORE_CURSOR, AttributesWidth) + field] == 0) {
            return FALSE;
        }
    }
    if (cursor->GroupNumber == 0 || cursor->DataSize == 0) {
        return FALSE;
    }
    // An id-keyed record has an id and no name, a name-keyed one a name and
    // no id.
    uint32_t key = cursor->NameLength;
    uint32_t other = cursor->Id;
    if ((flags & STORE_FLAG_ID_KEYED) != 0) {
        key = cursor->Id;
        other = cursor->NameLength;
    }
    return key != 0 && other == 0 ? TRUE : FALSE;
}

BOOLEAN StoreCursorHasGuid(const STORE_CURSOR* cursor) {
    return cursor->GuidOffset != 0 ? TRUE : FALSE;
}

void StoreRecentAdd(STORE_DESCRIPTOR* descriptor, uint32_t offset) {
    if (offset <= descriptor->HighWater) {
        return;
    }
    descriptor->HighWater = offset;
    STORE_RECENT_LIST* list = RecentListOf(descriptor);
    // Every entry moves up one place and the new one comes to the front; a
    // full list drops its oldest entry (index 31).
    uint32_t count = list->Count;
    if (count >= STORE_RECENT_MAX) {
        count = STORE_RECENT_MAX - 1;
    }
    list->Count = count + 1;
    uint32_t* entries = list->Offsets;
    MemCopy(entries + 1, entries, count * sizeof(uint32_t));
    entries[0] = offset;
}
