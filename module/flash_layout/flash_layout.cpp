// Flash directory lookup and the three layout HOBs.
#include "flash_layout/flash_layout.h"

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "platform/platform.h"

namespace {

// Each area's name and the built-in position used when the directory does
// not give the area, in the order of FLASH_AREA_INDEX.
struct BuiltInArea {
    char Name[10];
    FLASH_AREA_POSITION Position;
};
constexpr BuiltInArea kAreas[FLASH_AREA_COUNT] = {
    {"VAROFW", {0xFFF00000u, 0x11000u}},
    {"NvStorage", {0xFF317000u, 0xC0000u}},
    {"VAROPM", {0xFFEC0000u, 0x40000u}},
    {"VARODATA", {0xFFEB0000u, 0x10000u}},
};
constexpr uint32_t kDataEntryValue = 0xDAF000u;

// DATA_AREA as it stands when "VARODATA" is found with size 0.
constexpr uint32_t kDataAreaInitialSize = 0x10000;
constexpr uint32_t kDataAreaInitialEntryValue = 0x1B1000;
constexpr uint32_t kDataAreaInitialBase = 0xFF7C5000;

// "VARODATA" as three little-endian words, zeros behind the name.
constexpr uint32_t kDataNameWords[3] = {0x4F524156u, 0x41544144u, 0};

// Exact, case-sensitive comparison up to and including the wanted name's
// terminator, never looking past the entry's 12 bytes: an entry name without
// a terminator equals no wanted name, which always has one within 12 bytes.
BOOLEAN AreaNameEqual(const char* entry, const char* wanted) {
    for (uint32_t i = 0; i < FLASH_AREA_NAME_SIZE; ++i) {
        if (entry[i] != wanted[i]) {
            return FALSE;
        }
        if (wanted[i] == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Looks an area up, taking the built-in position when that fails.
void LookUpArea(FLASH_AREA_RESULTS* results, uint32_t index) {
    const BuiltInArea& builtin = kAreas[index];
    FLASH_AREA_POSITION* position = &results->Areas[index];
    if (GetFlashArea(results, builtin.Name, &position->Base, &position->Size) != EFI_SUCCESS) {
        *position = builtin.Position;
    }
}

// Stores n 32-bit values as 64-bit fields with a zero high half.
void StoreWide(uint64_t* fields, const uint32_t* values, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        fields[i] = values[i];
    }
}

} // namespace

EFI_STATUS FindFlashArea(FLASH_AREA_ENTRY* area) {
    HOB_POINTER hob = HobFindFrom(&FLASH_DIRECTORY_GUID, HobListHead());
    if (hob == nullptr) {
        return EFI_UNSUPPORTED;
    }
    const uint8_t* data = BytePtr(GuidHobData(hob));
    uint32_t data_size = GuidHobDataSize(hob);
    if (data_size < FLASH_DIRECTORY_HEADER_SIZE) {
        return EFI_NOT_FOUND;
    }
    // Read no more entries than are supported, and none past the HOB's end.
    uint32_t count = LoadU32(data);
    uint32_t held = (data_size - FLASH_DIRECTORY_HEADER_SIZE) / sizeof(FLASH_AREA_ENTRY);
    if (count > held) {
        count = held;
    }
    if (count > FLASH_DIRECTORY_MAX_ENTRIES) {
        count = FLASH_DIRECTORY_MAX_ENTRIES;
    }
    for (const uint8_t* entry = data + FLASH_DIRECTORY_HEADER_SIZE; count > 0;
         --count, entry += sizeof(FLASH_AREA_ENTRY)) {
        if (AreaNameEqual(reinterpret_cast<const char*>(entry), area->Name)) {
            // EntryValue, Size and Base, in the same order in both records.
            MemCopy(&area->EntryValue, entry + offsetof(FLASH_AREA_ENTRY, EntryValue),
                    3 * sizeof(uint32_t));
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS GetFlashArea(FLASH_AREA_RESULTS* results, const char* name, uint32_t* base,
                        uint32_t* size) {
    FLASH_AREA_ENTRY area;
    MemZero(&area, sizeof area);
    for (uint32_t i = 0; name[i] != 0; ++i) {
        if (i + 1 >= FLASH_AREA_NAME_SIZE) {
            return EFI_NOT_FOUND; // more than 11 characters names no area
        }
        area.Name[i] = name[i];
    }
    if (FindFlashArea(&area) != EFI_SUCCESS) {
        return EFI_NOT_FOUND;
    }
    *base = area.Base;
    *size = area.Size;
    // The copied name has zeros behind it up to its 12th byte, so it is
    // "VARODATA" exactly when its three words are.
    if (LoadU32(area.Name) == kDataNameWords[0] && LoadU32(area.Name + 4) == kDataNameWords[1] &&
        LoadU32(area.Name + 8) == kDataNameWords[2]) {
        results->DataEntryValue = area.EntryValue;
    }
    return EFI_SUCCESS;
}

uint64_t FlashStoreBase(uint32_t fw_base) {
    uint64_t store = fw_base;
    const uint8_t* fv = PlatformFlashPointer(fw_base);
    // Only bytes below 4 GiB exist; a header that would reach past them is
    // not there. n bytes at fw_base + offset lie below 4 GiB when
    // offset + n - 1 <= ~fw_base (both sides stay below 2^32 here).
    if (fv != nullptr && FV_EXT_HEADER_OFFSET_OFFSET + 2 - 1 <= ~fw_base &&
        LoadU32(fv + FV_SIGNATURE_OFFSET) == FV_SIGNATURE) {
        store += LoadU16(fv + FV_HEADER_LENGTH_OFFSET);
        uint32_t ext_offset = LoadU16(fv + FV_EXT_HEADER_OFFSET_OFFSET);
        if (ext_offset != 0 && ext_offset + FV_EXT_HEADER_SIZE_OFFSET + 4 - 1 <= ~fw_base) {
            store += LoadU32(fv + ext_offset + FV_EXT_HEADER_SIZE_OFFSET);
        }
    }
    return (store + (FLASH_STORE_ALIGNMENT - 1)) & ~uint64_t(FLASH_STORE_ALIGNMENT - 1);
}

void PublishFlashLayout(PEI_SERVICES services) {
    FLASH_AREA_RESULTS results;
    results.DataEntryValue = kDataEntryValue;

    // 1-2. The store lies in the "VAROFW" volume, past its header.
    LookUpArea(&results, FLASH_AREA_FW);
    uint64_t store = FlashStoreBase(results.Areas[FLASH_AREA_FW].Base);
    const uint64_t layout[7] = {
        NV_STORE_LAYOUT_CONSTANT,        NV_STORE_SIZE,     store,
        store + NV_STORE_ALT_OFFSET,     NV_STORE_AUX_SIZE, store + NV_STORE_AUX_OFFSET,
        store + NV_STORE_ALT_AUX_OFFSET,
    };

    // 3. NV_STORE_LAYOUT; its last 24 bytes are left as created.
    void* nv = HobCreateGuid(services, &NV_STORE_LAYOUT_GUID, sizeof(NV_STORE_LAYOUT));
    if (nv != nullptr) {
        MemCopy(nv, layout, sizeof layout);
    }

    // 4-6. FLASH_REGIONS: the layout again, then "NvStorage" and "VAROPM"
    // (slot 1 only when "VAROPM" has a size).
    auto* regions = static_cast<FLASH_REGIONS*>(
        HobCreateGuid(services, &FLASH_REGIONS_GUID, sizeof(FLASH_REGIONS)));
    LookUpArea(&results, FLASH_AREA_NV);
    LookUpArea(&results, FLASH_AREA_PM);
    if (regions != nullptr) {
        MemCopy(regions->Layout, layout, sizeof layout);
        uint32_t count = results.Areas[FLASH_AREA_PM].Size != 0 ? 2 : 1;
        regions->RegionCount = count;
        // The slots are Base and Size pairs, as the results are.
        StoreWide(&regions->Slots[0].Base, &results.Areas[FLASH_AREA_NV].Base, 2 * count);
    }

    // 7-8. DATA_AREA: initial values, replaced by a "VARODATA" of non-zero size.
    auto* data =
        static_cast<DATA_AREA*>(HobCreateGuid(services, &DATA_AREA_GUID, sizeof(DATA_AREA)));
    LookUpArea(&results, FLASH_AREA_DATA);
    if (data != nullptr) {
        const FLASH_AREA_POSITION& found = results.Areas[FLASH_AREA_DATA];
        uint32_t values[3];
        if (found.Size != 0) {
            values[0] = found.Size;
            values[1] = results.DataEntryValue;
            values[2] = found.Base;
        } else {
            values[0] = kDataAreaInitialSize;
            values[1] = kDataAreaInitialEntryValue;
            values[2] = kDataAreaInitialBase;
        }
        StoreWide(&data->Size, values, 3);
    }
}
