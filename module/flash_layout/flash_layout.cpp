// Flash directory lookup and the three layout HOBs.
#include "flash_layout/flash_layout.h"

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "platform/platform.h"

namespace {

// The four areas, as lookup records that already hold the built-in values:
// a lookup that finds the name overwrites them, one that fails leaves them.
enum : uint32_t { kFw, kNv, kPm, kData, kAreaCount };
constexpr FLASH_AREA_ENTRY kAreas[kAreaCount] = {
    {"VAROFW", 0, 0x11000u, 0xFFF00000u},
    {"NvStorage", 0, 0xC0000u, 0xFF317000u},
    {"VAROPM", 0, 0x40000u, 0xFFEC0000u},
    {"VARODATA", 0xDAF000u, 0x10000u, 0xFFEB0000u},
};

// DATA_AREA as it stands when "VARODATA" is found with size 0.
constexpr uint32_t kDataAreaInitialSize = 0x10000;
constexpr uint32_t kDataAreaInitialEntryValue = 0x1B1000;
constexpr uint32_t kDataAreaInitialBase = 0xFF7C5000;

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

// The seven NV_STORE_LAYOUT fields for the store base `store`; the offsets
// are 64-bit sums, so a base near 4 GiB carries into the high half.
void FillLayout(uint64_t* fields, uint64_t store) {
    fields[0] = NV_STORE_LAYOUT_CONSTANT;
    fields[1] = NV_STORE_SIZE;
    fields[2] = store;
    fields[3] = store + NV_STORE_ALT_OFFSET;
    fields[4] = NV_STORE_AUX_SIZE;
    fields[5] = store + NV_STORE_AUX_OFFSET;
    fields[6] = store + NV_STORE_ALT_AUX_OFFSET;
}

} // namespace

static_assert(FLASH_DIRECTORY_HOB.MinLength == GUID_HOB_HEADER_SIZE + FLASH_DIRECTORY_HEADER_SIZE);

EFI_STATUS FindFlashArea(FLASH_AREA_ENTRY* area) {
    HOB_POINTER hob = HobFindFrom(&FLASH_DIRECTORY_HOB, HobListHead());
    if (hob == nullptr) {
        return EFI_UNSUPPORTED;
    }
    const uint8_t* data = BytePtr(GuidHobData(hob));
    uint32_t data_size = GuidHobDataSize(hob); // at least the header: see HobFindFrom
    // Read no more entries than are supported, and none past the HOB's end.
    uint32_t count = LoadU32(data);
    if (count > FLASH_DIRECTORY_MAX_ENTRIES) {
        count = FLASH_DIRECTORY_MAX_ENTRIES;
    }
    uint32_t left = data_size - FLASH_DIRECTORY_HEADER_SIZE;
    for (const uint8_t* entry = data + FLASH_DIRECTORY_HEADER_SIZE;
         count > 0 && left >= sizeof(FLASH_AREA_ENTRY);
         --count, entry += sizeof(FLASH_AREA_ENTRY), left -= sizeof(FLASH_AREA_ENTRY)) {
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
    if (AreaNameEqual(area.Name, kAreas[kData].Name)) {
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
    FLASH_AREA_ENTRY areas[kAreaCount];
    MemCopy(areas, kAreas, sizeof areas);

    // 1-2. The store lies in the "VAROFW" volume, past its header.
    FindFlashArea(&areas[kFw]);
    uint64_t store = FlashStoreBase(areas[kFw].Base);

    // 3. NV_STORE_LAYOUT; its last 24 bytes are left as created.
    auto* nv = static_cast<NV_STORE_LAYOUT*>(
        HobCreateGuid(services, &NV_STORE_LAYOUT_GUID, sizeof(NV_STORE_LAYOUT)));
    if (nv != nullptr) {
        FillLayout(&nv->LayoutConstant, store);
    }

    // 4-6. FLASH_REGIONS: the layout again, then "NvStorage" and "VAROPM"
    // (slot 1 only when "VAROPM" has a size).
    auto* regions = static_cast<FLASH_REGIONS*>(
        HobCreateGuid(services, &FLASH_REGIONS_GUID, sizeof(FLASH_REGIONS)));
    FindFlashArea(&areas[kNv]);
    FindFlashArea(&areas[kPm]);
    if (regions != nullptr) {
        FillLayout(regions->Layout, store);
        regions->Slots[0].Base = areas[kNv].Base;
        regions->Slots[0].Size = areas[kNv].Size;
        uint32_t count = 1;
        if (areas[kPm].Size != 0) {
            regions->Slots[1].Base = areas[kPm].Base;
            regions->Slots[1].Size = areas[kPm].Size;
            count = 2;
        }
        regions->RegionCount = count;
    }

    // 7-8. DATA_AREA: initial values, replaced by a "VARODATA" of non-zero size.
    auto* data =
        static_cast<DATA_AREA*>(HobCreateGuid(services, &DATA_AREA_GUID, sizeof(DATA_AREA)));
    FindFlashArea(&areas[kData]);
    if (data != nullptr) {
        FLASH_AREA_ENTRY& found = areas[kData];
        if (found.Size == 0) {
            found.Size = kDataAreaInitialSize;
            found.EntryValue = kDataAreaInitialEntryValue;
            found.Base = kDataAreaInitialBase;
        }
        data->Size = found.Size;
        data->EntryValue = found.EntryValue;
        data->Base = found.Base;
    }
}
