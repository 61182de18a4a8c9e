// Flash directory lookup and the three layout HOBs.
#include "flash_layout/flash_layout.h"

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "platform/platform.h"

namespace {

constexpr char kFwName[] = "VAROFW";
constexpr char kNvName[] = "NvStorage";
constexpr char kPmName[] = "VAROPM";
constexpr char kDataName[] = "VARODATA";

// Built-in positions, used for an area the directory does not give.
constexpr uint32_t kFwBase = 0xFFF00000u;
constexpr uint32_t kFwSize = 0x11000u;
constexpr uint32_t kNvBase = 0xFF317000u;
constexpr uint32_t kNvSize = 0xC0000u;
constexpr uint32_t kPmBase = 0xFFEC0000u;
constexpr uint32_t kPmSize = 0x40000u;
constexpr uint32_t kDataBase = 0xFFEB0000u;
constexpr uint32_t kDataSize = 0x10000u;
constexpr uint32_t kDataEntryValue = 0xDAF000u;

// DATA_AREA as it stands when "VARODATA" is found with size 0.
constexpr uint64_t kDataAreaInitialSize = 0x10000;
constexpr uint64_t kDataAreaInitialEntryValue = 0x1B1000;
constexpr uint64_t kDataAreaInitialBase = 0xFF7C5000;

constexpr uint64_t kAddressSpaceTop = 0x100000000ull;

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

BOOLEAN NameIs(const char* name, const char* literal) {
    uint32_t i = 0;
    for (; literal[i] != 0; ++i) {
        if (name[i] != literal[i]) {
            return FALSE;
        }
    }
    return name[i] == 0 ? TRUE : FALSE;
}

// True when the `length` bytes at fw_base + offset lie below 4 GiB.
bool BelowTop(uint32_t fw_base, uint64_t offset, uint64_t length) {
    return uint64_t(fw_base) + offset + length <= kAddressSpaceTop;
}

// Looks an area up, taking the built-in position when that fails.
void AreaOrBuiltIn(FLASH_AREA_RESULTS* results, const char* name, uint32_t* base, uint32_t* size,
                   uint32_t builtin_base, uint32_t builtin_size) {
    if (GetFlashArea(results, name, base, size) != EFI_SUCCESS) {
        *base = builtin_base;
        *size = builtin_size;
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
    // Read no more entries than are supported, and none past the HOB's end.
    uint32_t count = 0;
    if (data_size >= FLASH_DIRECTORY_HEADER_SIZE) {
        count = LoadU32(data);
        uint32_t held = (data_size - FLASH_DIRECTORY_HEADER_SIZE) / sizeof(FLASH_AREA_ENTRY);
        if (count > held) {
            count = held;
        }
        if (count > FLASH_DIRECTORY_MAX_ENTRIES) {
            count = FLASH_DIRECTORY_MAX_ENTRIES;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + FLASH_DIRECTORY_HEADER_SIZE + i * sizeof(FLASH_AREA_ENTRY);
        if (AreaNameEqual(reinterpret_cast<const char*>(entry), area->Name)) {
            area->EntryValue = LoadU32(entry + offsetof(FLASH_AREA_ENTRY, EntryValue));
            area->Size = LoadU32(entry + offsetof(FLASH_AREA_ENTRY, Size));
            area->Base = LoadU32(entry + offsetof(FLASH_AREA_ENTRY, Base));
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS GetFlashArea(FLASH_AREA_RESULTS* results, const char* name, uint32_t* base,
                        uint32_t* size) {
    FLASH_AREA_ENTRY area;
    MemZero(&area, sizeof area);
    uint32_t i = 0;
    for (; name[i] != 0; ++i) {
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
    if (NameIs(name, kDataName)) {
        results->DataEntryValue = area.EntryValue;
    }
    return EFI_SUCCESS;
}

uint64_t FlashStoreBase(uint32_t fw_base) {
    uint64_t store = fw_base;
    const uint8_t* fv = PlatformFlashPointer(fw_base);
    // Only bytes below 4 GiB exist; a header that would reach past them is
    // not there.
    if (fv != nullptr && BelowTop(fw_base, 0, FV_EXT_HEADER_OFFSET_OFFSET + 2) &&
        LoadU32(fv + FV_SIGNATURE_OFFSET) == FV_SIGNATURE) {
        store += LoadU16(fv + FV_HEADER_LENGTH_OFFSET);
        uint32_t ext_offset = LoadU16(fv + FV_EXT_HEADER_OFFSET_OFFSET);
        if (ext_offset != 0 &&
            BelowTop(fw_base, uint64_t(ext_offset) + FV_EXT_HEADER_SIZE_OFFSET, 4)) {
            store += LoadU32(fv + ext_offset + FV_EXT_HEADER_SIZE_OFFSET);
        }
    }
    return (store + (FLASH_STORE_ALIGNMENT - 1)) & ~uint64_t(FLASH_STORE_ALIGNMENT - 1);
}

void PublishFlashLayout(PEI_SERVICES services) {
    FLASH_AREA_RESULTS results;
    MemZero(&results, sizeof results);

    // 1-2. The store lies in the "VAROFW" volume, past its header.
    AreaOrBuiltIn(&results, kFwName, &results.FwBase, &results.FwSize, kFwBase, kFwSize);
    uint64_t store = FlashStoreBase(results.FwBase);
    const uint64_t layout[7] = {
        NV_STORE_LAYOUT_CONSTANT,        NV_STORE_SIZE,     store,
        store + NV_STORE_ALT_OFFSET,     NV_STORE_AUX_SIZE, store + NV_STORE_AUX_OFFSET,
        store + NV_STORE_ALT_AUX_OFFSET,
    };

    // 3. NV_STORE_LAYOUT; its last 24 bytes are left as created.
    auto* nv = static_cast<NV_STORE_LAYOUT*>(
        HobCreateGuid(services, &NV_STORE_LAYOUT_GUID, sizeof(NV_STORE_LAYOUT)));
    if (nv != nullptr) {
        MemCopy(nv, layout, sizeof layout);
    }

    // 4-6. FLASH_REGIONS: the layout again, then "NvStorage" and "VAROPM".
    auto* regions = static_cast<FLASH_REGIONS*>(
        HobCreateGuid(services, &FLASH_REGIONS_GUID, sizeof(FLASH_REGIONS)));
    AreaOrBuiltIn(&results, kNvName, &results.NvBase, &results.NvSize, kNvBase, kNvSize);
    AreaOrBuiltIn(&results, kPmName, &results.PmBase, &results.PmSize, kPmBase, kPmSize);
    if (regions != nullptr) {
        MemCopy(regions->Layout, layout, sizeof layout);
        regions->Slots[0].Base = results.NvBase;
        regions->Slots[0].Size = results.NvSize;
        regions->RegionCount = 1;
        if (results.PmSize != 0) {
            regions->Slots[1].Base = results.PmBase;
            regions->Slots[1].Size = results.PmSize;
            regions->RegionCount = 2;
        }
    }

    // 7-8. DATA_AREA: initial values, replaced by a "VARODATA" of non-zero size.
    auto* data =
        static_cast<DATA_AREA*>(HobCreateGuid(services, &DATA_AREA_GUID, sizeof(DATA_AREA)));
    if (GetFlashArea(&results, kDataName, &results.DataBase, &results.DataSize) != EFI_SUCCESS) {
        results.DataBase = kDataBase;
        results.DataSize = kDataSize;
        results.DataEntryValue = kDataEntryValue;
    }
    if (data != nullptr) {
        data->Size = kDataAreaInitialSize;
        data->EntryValue = kDataAreaInitialEntryValue;
        data->Base = kDataAreaInitialBase;
        if (results.DataSize != 0) {
            data->Size = results.DataSize;
            data->EntryValue = results.DataEntryValue;
            data->Base = results.DataBase;
        }
    }
}
