// SETTING_PPI: reading and writing settings keyed by (SettingId, GUID), and
// the PENDING_SETTING records that hold values written during this boot.
#pragma once

#include "foundation/mem.h"
#include "foundation/pei_services.h"

typedef EFI_STATUS(EFIAPI* SETTING_WRITE)(PEI_SERVICES PeiServices, uint32_t SettingId,
                                          const EFI_GUID* Guid, uint32_t Size, const void* Data);
typedef EFI_STATUS(EFIAPI* SETTING_READ)(PEI_SERVICES PeiServices, uint32_t SettingId,
                                         const EFI_GUID* Guid, uint32_t* Size, void* Data);

struct SETTING_PPI {
    SETTING_WRITE WriteSetting;
    SETTING_READ ReadSetting;
};
static_assert(sizeof(SETTING_PPI) == 8);
static_assert(offsetof(SETTING_PPI, ReadSetting) == 4);

// The module's interface and its descriptor (constant data).
extern const SETTING_PPI SettingPpi;
extern const EFI_PEI_PPI_DESCRIPTOR SettingPpiDescriptor;

EFI_STATUS EFIAPI WriteSetting(PEI_SERVICES PeiServices, uint32_t SettingId, const EFI_GUID* Guid,
                               uint32_t Size, const void* Data);
EFI_STATUS EFIAPI ReadSetting(PEI_SERVICES PeiServices, uint32_t SettingId, const EFI_GUID* Guid,
                              uint32_t* Size, void* Data);

// SettingId classes.
constexpr uint32_t SETTING_CLASS_MASK = 0xF000;
constexpr uint32_t SETTING_CLASS_PACKED_BOOL = 0x1000; // (id AND 0xF000) == 0x1000
constexpr uint32_t SETTING_WRITE_ONCE = 0x2000;        // bit 13

// Settings the module itself uses.
constexpr uint32_t SETTING_ID_CMOS_STATE = 2;
constexpr uint32_t SETTING_ID_CMOS_EVENTS = 80;
constexpr uint32_t SETTING_ID_CMOS_BACKUP = 1438;
constexpr uint32_t SETTING_ID_CMOS_REQUEST_ENABLE = 1869;
constexpr uint32_t SETTING_ID_DEFAULTS_MODE = 0xD001; // under DEFAULTS_MODE_GUID

// ---- PENDING_SETTING, the data of one GUID HOB per record ----
//
// Records of other modules (or ours, changed by another module) are trusted
// only as far as their HOB holds them. The value room a record really has is
// PendingRoom: its Capacity, but never more than the HOB's data behind the
// 32 fixed bytes. A record whose Capacity claims more than that, or whose
// Size is above its Capacity, is damaged, and is never read or written past
// its HOB:
//  - a read answers EFI_VOLUME_CORRUPTED when the Size bytes are not all
//    within the room (the value it holds cannot be whole); a Size within the
//    room is returned as usual;
//  - a write goes in place only when the value fits the room; a longer one
//    replaces the record by a new one, as a value that outgrows its record
//    always does; a delete sets Size 0 and the deleted bit as for any
//    record.
// So nothing the record holds is given out as a whole value unless it lies
// in the HOB, a write that reports success is held whole, and the store and
// the defaults are never asked in place of a key that has a record: a value
// written this boot is not traded for an older one. Our own records always
// have Capacity within the room and Size within Capacity: they behave as
// before.
struct PENDING_SETTING {
    uint16_t Flags;
    uint16_t Reserved;
    uint32_t Capacity;
    EFI_GUID Guid;
    uint32_t SettingId;
    uint32_t Size;
    // Capacity bytes of value follow
};
static_assert(sizeof(PENDING_SETTING) == 32);
static_assert(offsetof(PENDING_SETTING, Capacity) == 4);
static_assert(offsetof(PENDING_SETTING, Guid) == 8);
static_assert(offsetof(PENDING_SETTING, SettingId) == 24);
static_assert(offsetof(PENDING_SETTING, Size) == 28);

constexpr uint16_t PENDING_VALID = 0x1;
constexpr uint16_t PENDING_DELETED = 0x2;
constexpr uint16_t PENDING_HAD_VALUE = 0x4;
constexpr uint16_t PENDING_FROM_READ = 0x10;
constexpr uint16_t PENDING_READ_MISS = 0x20;

// The largest value a record can hold: its HOB length, 24 + 32 + Capacity,
// rounded up to a multiple of 8 as the Foundation makes every HOB, must fit
// 16 bits (65,528 at most).
constexpr uint32_t PENDING_MAX_CAPACITY = 65472;
static_assert((GUID_HOB_HEADER_SIZE + sizeof(PENDING_SETTING) + PENDING_MAX_CAPACITY + 7) / 8 * 8 <=
              0xFFFF);
static_assert((GUID_HOB_HEADER_SIZE + sizeof(PENDING_SETTING) + PENDING_MAX_CAPACITY + 8) / 8 * 8 >
              0xFFFF);

inline uint8_t* PendingValue(PENDING_SETTING* rec) {
    return reinterpret_cast<uint8_t*>(rec + 1);
}

// Bytes of value the record can hold without leaving its HOB: Capacity, or
// less when the HOB's length gives less (see above). The record must have
// been found by a finder that passes by HOBs shorter than the 32 fixed
// bytes (PENDING_SETTING_HOB).
uint32_t PendingRoom(const PENDING_SETTING* rec);

// Whether a record in force holds the key: the first such record in the HOB
// list is the key's record.
inline bool PendingHolds(const PENDING_SETTING* rec, uint32_t setting_id, const EFI_GUID* guid) {
    return (rec->Flags & PENDING_VALID) != 0 && rec->SettingId == setting_id &&
           GuidEqual(&rec->Guid, guid);
}

PENDING_SETTING* PendingFind(PEI_SERVICES services, uint32_t setting_id, const EFI_GUID* guid);
PENDING_SETTING* PendingCreate(PEI_SERVICES services, uint32_t setting_id, const EFI_GUID* guid,
                               uint32_t capacity);
EFI_STATUS PendingSetValue(PEI_SERVICES services, PENDING_SETTING* rec, uint32_t size,
                           const void* data);
