// The store region, its header and the walk over its records.
//
// Flash can hold anything, so the walk trusts nothing it reads: every field
// is checked to lie inside [Region, Region + Limit) before it is read, and
// record ends are computed in 64 bits so that a huge NameLength or DataSize
// ends the walk instead of wrapping around.
#include "foundation/mem.h"
#include "platform/platform.h"
#include "settings/setting_context.h"
#include "store/store.h"

namespace {

constexpr uint64_t kAddressSpaceTop = 0x100000000ull;

// How many bytes of a region can exist at all: a region cannot reach past
// the top of the 32-bit address space, whatever its size claims.
uint32_t RoomBelowTop(uint32_t region, uint32_t size) {
    uint64_t room = kAddressSpaceTop - region;
    return uint64_t(size) < room ? size : uint32_t(room);
}

// The region's header, or null when nothing is mapped there or the header
// would reach past the top of the address space.
const STORE_HEADER* RegionHeader(const STORE_DESCRIPTOR* descriptor) {
    if (RoomBelowTop(descriptor->Region, sizeof(STORE_HEADER)) < sizeof(STORE_HEADER)) {
        return nullptr;
    }
    return reinterpret_cast<const STORE_HEADER*>(PlatformFlashPointer(descriptor->Region));
}

// The header's size is valid in either state; any other state byte (or no
// signature) makes the header invalid.
BOOLEAN HeaderStateValid(const STORE_HEADER* header) {
    if (LoadU32(&header->Signature) != STORE_SIGNATURE) {
        return FALSE;
    }
    return header->State == STORE_STATE_CURRENT || header->State == STORE_STATE_SUPERSEDED;
}

STORE_RECENT_LIST* RecentListOf(STORE_DESCRIPTOR* descriptor) {
    // The list sits in the same SETTING_CONTEXT, a fixed distance in front.
    return reinterpret_cast<STORE_RECENT_LIST*>(BytePtr(descriptor) - STORE_RECENT_LIST_DISTANCE);
}

// Ends the walk at the current record.
BOOLEAN EndWalk(STORE_CURSOR* cursor) {
    cursor->Length = 0;
    return FALSE;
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
    const STORE_HEADER* header = RegionHeader(descriptor);
    if (header == nullptr) {
        return FALSE;
    }
    return LoadU32(&header->Signature) == STORE_SIGNATURE && header->State == STORE_STATE_CURRENT;
}

void StoreAdoptHeaderSize(STORE_DESCRIPTOR* descriptor) {
    const STORE_HEADER* header = RegionHeader(descriptor);
    if (header == nullptr || !HeaderStateValid(header)) {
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
    switch (size_codes & 3) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 4;
    default:
        return 0;
    }
}

uint32_t ReadComplementedInt(const uint8_t* address, uint32_t width) {
    uint32_t value = 0;
    for (uint32_t i = width; i > 0; --i) {
        value = (value << 8) | uint8_t(~address[i - 1]);
    }
    return value;
}

BOOLEAN StoreCursorNext(STORE_CURSOR* cursor) {
    cursor->Offset += cursor->Length;
    const STORE_DESCRIPTOR* descriptor = cursor->Descriptor;
    uint32_t limit = RoomBelowTop(descriptor->Region, cursor->Limit);
    if (cursor->Offset >= limit) {
        return EndWalk(cursor);
    }
    const uint8_t* region = PlatformFlashPointer(descriptor->Region);
    if (region == nullptr) {
        return EndWalk(cursor);
    }

    // Positions are offsets from the region start, kept in 64 bits so that
    // no sum of flash-supplied sizes can wrap.
    uint64_t p = cursor->Offset;
    auto fits = [limit, &p](uint64_t n) { return p + n <= limit; };

    if (!fits(3)) {
        return EndWalk(cursor);
    }
    cursor->Type = uint8_t(~region[p]);
    cursor->Flags = uint8_t(~region[p + 1]);
    cursor->SizeCodes = uint8_t(~region[p + 2]);
    cursor->AttributesWidth = SizeCodeWidth(cursor->SizeCodes, 0xC0);
    cursor->GroupWidth = SizeCodeWidth(cursor->SizeCodes, 0x30);
    cursor->NameOrIdWidth = SizeCodeWidth(cursor->SizeCodes, 0x0C);
    cursor->DataSizeWidth = SizeCodeWidth(cursor->SizeCodes, 0x03);
    p += 3;

    if (!fits(cursor->AttributesWidth)) {
        return EndWalk(cursor);
    }
    cursor->Attributes = ReadComplementedInt(region + p, cursor->AttributesWidth);
    p += cursor->AttributesWidth;

    if (!fits(cursor->GroupWidth)) {
        return EndWalk(cursor);
    }
    cursor->GroupNumber = ReadComplementedInt(region + p, cursor->GroupWidth);
    p += cursor->GroupWidth;

    cursor->GuidOffset = 0;
    if ((cursor->Flags & STORE_FLAG_HAS_GUID) != 0) {
        if (!fits(sizeof(EFI_GUID))) {
            return EndWalk(cursor);
        }
        cursor->GuidOffset = uint32_t(p);
        p += sizeof(EFI_GUID);
    }

    if (!fits(cursor->NameOrIdWidth)) {
        return EndWalk(cursor);
    }
    uint32_t name_or_id = ReadComplementedInt(region + p, cursor->NameOrIdWidth);
    if ((cursor->Flags & STORE_FLAG_ID_KEYED) != 0) {
        cursor->Id = name_or_id;
        cursor->NameLength = 0;
    } else {
        cursor->Id = 0;
        cursor->NameLength = name_or_id;
    }
    p += cursor->NameOrIdWidth;
    cursor->NameOffset = uint32_t(p);

    if (!fits(cursor->NameLength)) {
        return EndWalk(cursor);
    }
    p += cursor->NameLength;

    if (!fits(cursor->DataSizeWidth)) {
        return EndWalk(cursor);
    }
    cursor->DataSize = ReadComplementedInt(region + p, cursor->DataSizeWidth);
    p += cursor->DataSizeWidth;
    cursor->DataOffset = uint32_t(p);

    // A record that ends exactly at the limit is accepted.
    if (!fits(cursor->DataSize)) {
        return EndWalk(cursor);
    }
    uint64_t end = p + cursor->DataSize;
    cursor->Length = uint32_t(end - cursor->Offset);

    if (!StoreRecordIsValid(cursor)) {
        return EndWalk(cursor);
    }
    return TRUE;
}

BOOLEAN StoreCursorAt(STORE_CURSOR* cursor, uint32_t offset) {
    cursor->Length = 0;
    cursor->Offset = offset;
    return StoreCursorNext(cursor);
}

BOOLEAN StoreRecordIsValid(const STORE_CURSOR* cursor) {
    if (cursor->Type != STORE_TYPE_ACTIVE && cursor->Type != STORE_TYPE_FALLBACK &&
        cursor->Type != STORE_TYPE_DELETED) {
        return FALSE;
    }
    if ((cursor->Flags & STORE_FLAG_MUST_BE_ZERO) != 0) {
        return FALSE;
    }
    if (cursor->AttributesWidth == 0 || cursor->GroupWidth == 0 || cursor->NameOrIdWidth == 0 ||
        cursor->DataSizeWidth == 0) {
        return FALSE;
    }
    if (cursor->GroupNumber == 0) {
        return FALSE;
    }
    if ((cursor->Flags & STORE_FLAG_ID_KEYED) != 0) {
        if (cursor->Id == 0 || cursor->NameLength != 0) {
            return FALSE;
        }
    } else if (cursor->NameLength == 0 || cursor->Id != 0) {
        return FALSE;
    }
    return cursor->DataSize != 0 ? TRUE : FALSE;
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
    // A full list drops its oldest entry (index 31), which the new one
    // overwrites before the rotation brings it to the front.
    uint32_t count = list->Count;
    if (count >= STORE_RECENT_MAX) {
        count = STORE_RECENT_MAX - 1;
    }
    list->Offsets[count] = offset;
    ++count;
    for (uint32_t i = count - 1; i > 0; --i) {
        list->Offsets[i] = list->Offsets[i - 1];
    }
    list->Offsets[0] = offset;
    list->Count = count;
}
