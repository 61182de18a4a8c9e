#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "settings/setting_ppi.h"

static_assert(PENDING_SETTING_HOB.MinLength == GUID_HOB_HEADER_SIZE + sizeof(PENDING_SETTING));

PENDING_SETTING* PendingFind(PEI_SERVICES services, uint32_t setting_id, const EFI_GUID* guid) {
    HOB_POINTER cursor;
    for (void* data = HobFindFirst(services, &PENDING_SETTING_HOB, &cursor); data != nullptr;
         data = HobFindNext(services, &PENDING_SETTING_HOB, &cursor)) {
        auto* rec = static_cast<PENDING_SETTING*>(data);
        if (PendingHolds(rec, setting_id, guid)) {
            return rec;
        }
    }
    return nullptr;
}

// Out of line: one copy serves the read and the write (code size).
__attribute__((noinline)) uint32_t PendingRoom(const PENDING_SETTING* rec) {
    // The finder passed by every HOB shorter than 24 + 32 bytes: no wrap.
    const uint32_t room = HobLengthOf(GuidHobFromData(const_cast<PENDING_SETTING*>(rec))) -
                          PENDING_SETTING_HOB.MinLength;
    return rec->Capacity < room ? rec->Capacity : room;
}

PENDING_SETTING* PendingCreate(PEI_SERVICES services, uint32_t setting_id, const EFI_GUID* guid,
                               uint32_t capacity) {
    // The HOB length is 16 bits; a larger capacity would give a HOB smaller
    // than the value later written into it, so no record is made.
    if (capacity > PENDING_MAX_CAPACITY) {
        return nullptr;
    }
    const uint32_t size = sizeof(PENDING_SETTING) + capacity;
    auto* rec = static_cast<PENDING_SETTING*>(HobCreateGuid(services, &PENDING_SETTING_GUID, size));
    if (rec == nullptr) {
        return nullptr;
    }
    MemZero(rec, size);
    GuidCopy(&rec->Guid, guid);
    rec->SettingId = setting_id;
    rec->Capacity = capacity;
    rec->Flags = PENDING_VALID;
    return rec;
}

EFI_STATUS PendingSetValue(PEI_SERVICES /*services*/, PENDING_SETTING* rec, uint32_t size,
                           const void* data) {
    rec->Size = size;
    MemCopy(PendingValue(rec), data, size);
    return EFI_SUCCESS;
}
