// The built-in CMOS map and bank table, the HOBs that publish them, and the
// lookups that find the table in force and a setting's row.
#include "cmos/cmos.h"

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"

// Room for nine ranges, all zero: in the built-in configuration no CMOS byte
// is under a checksum.
constexpr CMOS_RANGE CmosBuiltinRanges[CMOS_BUILTIN_RANGE_SLOTS] = {};

// One bank on the standard RTC ports, then the terminator.
constexpr CMOS_BANK CmosBuiltinBanks[2] = {
    {CmosBuiltinRanges, 0, 0x70, 0x71, {}},
    {nullptr, 0, 0, 0, {}},
};

// The order of the rows is the order of the bytes of the CMOS backup
// setting; do not reorder.
constexpr CMOS_FIELD CmosBuiltinMap[CMOS_BUILTIN_ROWS + 1] = {
    {2, 0, 0x6F, 0xFF, 0},    // CMOS state byte
    {1195, 0, 0x69, 0xFF, 0}, //
    {1197, 0, 0x6B, 0xFF, 0}, //
    {1199, 0, 0x6D, 0xFF, 0}, //
    {120, 0, 0x78, 0x40, 0},  // one bit: bit 6
    {9434, 0, 0x64, 0xFF, 0}, //
    {9435, 0, 0x66, 0xFF, 0}, //
    {9436, 0, 0x67, 0xFF, 0}, //
    {9437, 0, 0x6A, 0xFF, 0}, //
    {9438, 0, 0x6C, 0xFF, 0}, //
    {9439, 0, 0x6E, 0xFF, 0}, //
    {121, 0, 0x79, 0x0F, 0},  // low nibble of 0x79
    {377, 0, 0x79, 0xF0, 0},  // high nibble of 0x79
    {0, 0, 0, 0, 0},
};

static_assert(CmosBuiltinMap[0].SettingId == 2 && CmosBuiltinMap[0].Index == 0x6F,
              "the first row is the CMOS state byte");

void CmosPublishHobs(PEI_SERVICES services) {
    void* banks = HobCreateGuid(services, &CMOS_BANKS_GUID, sizeof(CMOS_BANKS));
    if (banks != nullptr) {
        StoreU64(banks, AddressToU64(CmosBuiltinBanks));
    }
    void* map = HobCreateGuid(services, &CMOS_MAP_GUID, sizeof(CMOS_MAP));
    if (map != nullptr) {
        GuidCopy(map, &PLATFORM_SETTING_GUID);
        StoreU64(BytePtr(map) + offsetof(CMOS_MAP, Rows), AddressToU64(CmosBuiltinMap));
    }
}

// The finders pass by HOBs shorter than what is read from them.
static_assert(CMOS_REQUEST_HOB.MinLength ==
              GUID_HOB_HEADER_SIZE + offsetof(CMOS_REQUEST, Request) + sizeof(uint32_t));
static_assert(CMOS_BANKS_HOB.MinLength == GUID_HOB_HEADER_SIZE + sizeof(CMOS_BANKS));
static_assert(CMOS_MAP_HOB.MinLength == GUID_HOB_HEADER_SIZE + sizeof(CMOS_MAP));

CMOS_REQUEST* CmosFirstRequest(PEI_SERVICES services) {
    HOB_POINTER cursor; // set by HobFindFirst
    return static_cast<CMOS_REQUEST*>(HobFindFirst(services, &CMOS_REQUEST_HOB, &cursor));
}

const CMOS_BANK* CmosGetBanks(PEI_SERVICES services) {
    const void* request = CmosFirstRequest(services);
    if (request != nullptr) {
        // Taken as it stands, also when it is 0 (no bank table at all).
        uint32_t address = LoadU32(BytePtr(request) + offsetof(CMOS_REQUEST, BankOverride));
        return reinterpret_cast<const CMOS_BANK*>(uintptr_t(address));
    }
    HOB_POINTER cursor; // set by HobFindFirst
    const void* banks = HobFindFirst(services, &CMOS_BANKS_HOB, &cursor);
    if (banks != nullptr) {
        uint32_t address = static_cast<uint32_t>(LoadU64(banks));
        return reinterpret_cast<const CMOS_BANK*>(uintptr_t(address));
    }
    return nullptr;
}

uint32_t CmosBankCount(const CMOS_BANK* banks) {
    uint32_t count = 0;
    if (banks != nullptr) {
        while (banks[count].Ranges != nullptr) {
            ++count;
        }
    }
    return count;
}

const CMOS_BANK* CmosFieldBank(const CMOS_BANK* banks, const CMOS_FIELD* field) {
    if (banks == nullptr || field == nullptr) {
        return nullptr;
    }
    // Walk up to the row's entry so that a Bank beyond the terminator never
    // indexes past the table.
    for (uint32_t n = field->Bank;; --n, ++banks) {
        if (banks->Ranges == nullptr) {
            return nullptr;
        }
        if (n == 0) {
            return banks;
        }
    }
}

const CMOS_FIELD* CmosNextRow(PEI_SERVICES services, CMOS_ROW_WALK* walk) {
    const CMOS_FIELD* row = walk->Map != nullptr ? walk->Next : nullptr;
    for (;;) {
        if (row != nullptr && row->SettingId != 0) {
            walk->Next = row + 1;
            return row;
        }
        const void* data = walk->Map == nullptr
                               ? HobFindFirst(services, &CMOS_MAP_HOB, &walk->Cursor)
                               : HobFindNext(services, &CMOS_MAP_HOB, &walk->Cursor);
        if (data == nullptr) {
            return nullptr;
        }
        walk->Map = static_cast<const CMOS_MAP*>(data);
        row = reinterpret_cast<const CMOS_FIELD*>(uintptr_t(uint32_t(walk->Map->Rows)));
    }
}

const CMOS_FIELD* CmosFindField(PEI_SERVICES services, uint32_t setting_id, const EFI_GUID* guid) {
    if (guid == nullptr) {
        return nullptr;
    }
    CMOS_ROW_WALK walk;
    walk.Map = nullptr;
    const CMOS_FIELD* row;
    while ((row = CmosNextRow(services, &walk)) != nullptr) {
        if (row->SettingId == setting_id && GuidEqual(&walk.Map->Namespace, guid)) {
            return row;
        }
    }
    return nullptr;
}
