#include "settings/setting_ppi.h"

#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "settings/setting_context.h"
#include "store/store.h"

constexpr SETTING_PPI SettingPpi = {WriteSetting, ReadSetting};
constexpr EFI_PEI_PPI_DESCRIPTOR SettingPpiDescriptor = {PPI_FLAGS_LAST, &SETTING_PPI_GUID,
                                                         &SettingPpi};

namespace {

// Where a key is looked up before the store, in the order that decides: its
// CMOS map row, then its pending record, then the context that names the
// store and the defaults.
struct SETTING_SOURCES {
    const CMOS_FIELD* Field;  // the key's first map row
    PENDING_SETTING* Pending; // the key's first valid record, when no row is
    SETTING_CONTEXT* Context; // the first context HOB, when no row is
};

// Finds all three in one walk over the HOB list, which every call of the PPI
// would otherwise walk three times. The walk stops at the key's map row (the
// rows of each map in order, a map's namespace compared once, as
// CmosFindField does); else it notes the first valid pending record of the
// key (as PendingFind does) and the first context HOB (as SettingContextGet
// does) and goes on to the list's end for the map rows. Only a HOB long
// enough for a map's Name and data is looked into; the rest is passed by.
__attribute__((noinline)) void FindSources(PEI_SERVICES services, uint32_t setting_id,
                                           const EFI_GUID* guid, SETTING_SOURCES* found) {
    found->Field = nullptr;
    found->Pending = nullptr;
    found->Context = nullptr;
    static_assert(CMOS_MAP_HOB.MinLength < PENDING_SETTING_HOB.MinLength &&
                  CMOS_MAP_HOB.MinLength < SETTING_CONTEXT_HOB.MinLength);
    static_assert(CMOS_MAP_GUID.Data1 != PENDING_SETTING_GUID.Data1 &&
                  CMOS_MAP_GUID.Data1 != SETTING_CONTEXT_GUID.Data1 &&
                  PENDING_SETTING_GUID.Data1 != SETTING_CONTEXT_GUID.Data1);
    HOB_POINTER h = HobFirst(services);
    if (h == nullptr) {
        return;
    }
    // The walk of HobIsEnd, with its tests ordered for the HOBs it passes:
    // a GUID HOB long enough for a map is neither the end-of-list HOB nor
    // shorter than a header, so it is looked into at once.
    for (uint32_t length;; h = reinterpret_cast<HOB_POINTER>(BytePtr(h) + length)) {
        const uint16_t type = HobTypeOf(h);
        length = HobLengthOf(h);
        // Kept as the 32-bit value it is: without this the compiler compares
        // its low half and widens it again before each step (one instruction
        // a HOB, on every call).
        __asm__("" : "+r"(length));
        if (type != EFI_HOB_TYPE_GUID_EXTENSION || length < CMOS_MAP_HOB.MinLength) {
            if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
                return;
            }
            continue;
        }
        void* data = GuidHobData(h);
        // The Name's first word picks the candidate; HobHasName decides.
        const uint32_t first = LoadU32(BytePtr(h) + offsetof(EFI_HOB_GUID_TYPE, Name));
        if (first == CMOS_MAP_GUID.Data1) {
            const auto* map = static_cast<const CMOS_MAP*>(data);
            const auto* row = reinterpret_cast<const CMOS_FIELD*>(uintptr_t(uint32_t(map->Rows)));
            if (row == nullptr || !HobHasName(h, &CMOS_MAP_HOB) ||
                !GuidEqual(&map->Namespace, guid)) {
                continue;
            }
            for (; row->SettingId != 0; ++row) {
                if (row->SettingId == setting_id) {
                    found->Field = row;
                    return;
                }
            }
        } else if (first == PENDING_SETTING_GUID.Data1) {
            auto* rec = static_cast<PENDING_SETTING*>(data);
            if (found->Pending == nullptr && HobHasName(h, &PENDING_SETTING_HOB) &&
                PendingHolds(rec, setting_id, guid)) {
                found->Pending = rec;
            }
        } else if (first == SETTING_CONTEXT_GUID.Data1) {
            if (found->Context == nullptr && HobHasName(h, &SETTING_CONTEXT_HOB)) {
                found->Context = static_cast<SETTING_CONTEXT*>(data);
            }
        }
    }
}

// The two settings whose reads are kept in a pending record, hit or miss.
constexpr uint32_t kReadCachedIdA = 0x9042;
constexpr uint32_t kReadCachedIdB = 0x501;

bool IsReadCached(uint32_t setting_id) {
    return setting_id == kReadCachedIdA || setting_id == kReadCachedIdB;
}

// The store and the defaults answer only when the context got far enough in
// its filling to name them; a missing or half-filled context has neither.
EFI_STATUS StoreRead(SETTING_CONTEXT* context, uint32_t setting_id, const EFI_GUID* guid,
                     uint32_t* size, void* data) {
    if (context == nullptr || !SettingContextHasStore(context)) {
        return EFI_NOT_FOUND;
    }
    if ((setting_id & SETTING_CLASS_MASK) == SETTING_CLASS_PACKED_BOOL) {
        return StoreGetPackedBool(context, setting_id, guid, size, static_cast<uint8_t*>(data));
    }
    return StoreGetValue(context, nullptr, setting_id, guid, nullptr, size, data, nullptr);
}

EFI_STATUS DefaultsRead(const SETTING_CONTEXT* context, uint32_t setting_id, const EFI_GUID* guid,
                        uint32_t* size, void* data) {
    if (context == nullptr || !SettingContextHasDefaults(context)) {
        return EFI_NOT_FOUND;
    }
    return DefaultsFindById(&context->Defaults, setting_id, guid, size, data);
}

// Whether the store holds the key, without reading its value: a stored value
// has at least one byte, so asking with no room answers "too small".
bool StoreHolds(SETTING_CONTEXT* context, uint32_t setting_id, const EFI_GUID* guid) {
    if (context == nullptr || !SettingContextHasStore(context)) {
        return false;
    }
    uint32_t room = 0;
    return StoreGetValue(context, nullptr, setting_id, guid, nullptr, &room, nullptr, nullptr) !=
           EFI_NOT_FOUND;
}

} // namespace

EFI_STATUS EFIAPI WriteSetting(PEI_SERVICES PeiServices, uint32_t SettingId, const EFI_GUID* Guid,
                               uint32_t Size, const void* Data) {
    if ((Data == nullptr && Size != 0) || Guid == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    SETTING_SOURCES found;
    FindSources(PeiServices, SettingId, Guid, &found);
    if (found.Field != nullptr) {
        return CmosWriteSetting(PeiServices, found.Field, Size, Data);
    }
    // A record's HOB cannot hold more; refuse before anything changes.
    if (Size > PENDING_MAX_CAPACITY) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const bool write_once = (SettingId & SETTING_WRITE_ONCE) != 0;

    PENDING_SETTING* rec = found.Pending;
    uint16_t flags; // of a new record, besides PENDING_VALID
    if (rec != nullptr) {
        if (write_once) {
            return EFI_ACCESS_DENIED;
        }
        if (Size == 0) {
            if ((rec->Flags & PENDING_DELETED) != 0) {
                return EFI_NOT_FOUND;
            }
            rec->Size = 0;
            rec->Flags |= PENDING_DELETED;
            return EFI_SUCCESS;
        }
        if (Size <= PendingRoom(rec)) {
            rec->Flags &= uint16_t(~(PENDING_FROM_READ | PENDING_DELETED));
            PendingSetValue(PeiServices, rec, Size, Data);
            return EFI_SUCCESS;
        }
        // Too small (or damaged, see PENDING_SETTING): a larger successor
        // takes over. The old record stays
        // valid until the successor exists, so a failed creation loses
        // nothing.
        flags = rec->Flags & PENDING_HAD_VALUE;
    } else {
        // No record yet: whether the store holds the key decides what a
        // delete and a write-once key may do. Without a context the store
        // counts as not holding it.
        const bool stored =
            StoreHolds(SettingContextBind(PeiServices, found.Context), SettingId, Guid);
        if (Size == 0 || stored) {
            if (write_once) {
                return EFI_ACCESS_DENIED;
            }
            if (!stored) {
                return EFI_NOT_FOUND; // nothing to delete; the defaults are not asked
            }
        }
        flags = uint16_t((stored ? PENDING_HAD_VALUE : 0) | (Size == 0 ? PENDING_DELETED : 0));
    }
    PENDING_SETTING* created = PendingCreate(PeiServices, SettingId, Guid, Size);
    if (created == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    created->Flags |= flags;
    if (rec != nullptr) {
        rec->Flags &= uint16_t(~PENDING_VALID);
    }
    // A deletion stores no bytes.
    PendingSetValue(PeiServices, created, Size, Data);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadSetting(PEI_SERVICES PeiServices, uint32_t SettingId, const EFI_GUID* Guid,
                              uint32_t* Size, void* Data) {
    if (Guid == nullptr || Data == nullptr || Size == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    SETTING_SOURCES found;
    FindSources(PeiServices, SettingId, Guid, &found);
    if (found.Field != nullptr) {
        return CmosReadSetting(PeiServices, found.Field, Size, Data);
    }

    // A pending record decides alone, a deletion or a cached miss included.
    const PENDING_SETTING* rec = found.Pending;
    if (rec != nullptr) {
        const uint16_t miss = PENDING_FROM_READ | PENDING_READ_MISS;
        if ((rec->Flags & PENDING_DELETED) != 0 || (rec->Flags & miss) == miss) {
            return EFI_NOT_FOUND;
        }
        // A damaged record's value is not whole: it is not given out.
        if (rec->Size > PendingRoom(rec)) {
            return EFI_VOLUME_CORRUPTED;
        }
        return DefaultsReturnValue(Size, Data, PendingValue(const_cast<PENDING_SETTING*>(rec)),
                                   rec->Size);
    }

    SETTING_CONTEXT* context = SettingContextBind(PeiServices, found.Context);
    const uint32_t room = *Size;
    EFI_STATUS status = EFI_NOT_FOUND;
    if (context != nullptr && context->DefaultsMode == 1) {
        status = DefaultsRead(context, SettingId, Guid, Size, Data);
    }
    // Any error of the defaults-mode lookup, a too-small buffer included,
    // goes on to the store and then to the defaults. A too-small answer has
    // put the default's size into *Size; the store is asked with the
    // caller's real room, or a larger stored value would overrun the buffer.
    if (EfiError(status)) {
        *Size = room;
        status = StoreRead(context, SettingId, Guid, Size, Data);
        if (status == EFI_NOT_FOUND) {
            status = DefaultsRead(context, SettingId, Guid, Size, Data);
        }
    }
    if ((status != EFI_SUCCESS && status != EFI_NOT_FOUND) || !IsReadCached(SettingId)) {
        return status;
    }

    // Read cache. After a miss *Size is still the caller's room and the
    // record keeps a copy of the caller's buffer, which is never returned.
    // A room too large for a record is not cached.
    if (*Size > PENDING_MAX_CAPACITY) {
        return status;
    }
    PENDING_SETTING* cached = PendingCreate(PeiServices, SettingId, Guid, *Size);
    if (cached == nullptr) {
        return EFI_OUT_OF_RESOURCES;
    }
    cached->Flags = uint16_t(PENDING_VALID | PENDING_FROM_READ |
                             (status == EFI_SUCCESS ? PENDING_HAD_VALUE : PENDING_READ_MISS));
    PendingSetValue(PeiServices, cached, *Size, Data);
    return status;
}
