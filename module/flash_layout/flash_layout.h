// The flash layout: named flash areas from the flash directory HOB of an
// earlier module, and the three layout HOBs published at start-up.
#pragma once

#include "foundation/pei_services.h"

// ---- FLASH_DIRECTORY (read only; made by an earlier module) ----

// One named area. The name is ASCII, NUL-terminated within its 12 bytes.
struct FLASH_AREA_ENTRY {
    char Name[12];
    uint32_t EntryValue; // passed on for "VARODATA" only; not interpreted
    uint32_t Size;
    uint32_t Base; // memory-mapped address of the area
};
static_assert(sizeof(FLASH_AREA_ENTRY) == 24);
static_assert(offsetof(FLASH_AREA_ENTRY, EntryValue) == 12);
static_assert(offsetof(FLASH_AREA_ENTRY, Size) == 16);
static_assert(offsetof(FLASH_AREA_ENTRY, Base) == 20);

constexpr uint32_t FLASH_AREA_NAME_SIZE = 12;
constexpr uint32_t FLASH_DIRECTORY_MAX_ENTRIES = 255;

// The HOB's data: Count, then Count FLASH_AREA_ENTRY records.
struct FLASH_DIRECTORY {
    uint32_t Count;
    FLASH_AREA_ENTRY Entries[1]; // Count entries in fact
};
static_assert(offsetof(FLASH_DIRECTORY, Entries) == 4);
constexpr uint32_t FLASH_DIRECTORY_HEADER_SIZE = 4;

// ---- Published layout HOBs (all fields u64, addresses with a zero high
// half unless a sum passed 4 GiB) ----

struct NV_STORE_LAYOUT {
    uint64_t LayoutConstant; // 0xEFE000, published unchanged
    uint64_t StoreSize;      // one store region
    uint64_t StoreBase;      // primary region
    uint64_t AltStoreBase;   // alternate region, StoreBase + 0x8000
    uint64_t AuxSize;        // auxiliary block behind each region
    uint64_t AuxBase;        // StoreBase + 0x7000
    uint64_t AltAuxBase;     // StoreBase + 0xF000
    uint8_t NotWritten[24];
};
static_assert(sizeof(NV_STORE_LAYOUT) == 80);
static_assert(offsetof(NV_STORE_LAYOUT, StoreSize) == 8);
static_assert(offsetof(NV_STORE_LAYOUT, StoreBase) == 16);
static_assert(offsetof(NV_STORE_LAYOUT, AltStoreBase) == 24);
static_assert(offsetof(NV_STORE_LAYOUT, AuxSize) == 32);
static_assert(offsetof(NV_STORE_LAYOUT, AuxBase) == 40);
static_assert(offsetof(NV_STORE_LAYOUT, AltAuxBase) == 48);
static_assert(offsetof(NV_STORE_LAYOUT, NotWritten) == 56);

constexpr uint64_t NV_STORE_LAYOUT_CONSTANT = 0xEFE000;
constexpr uint64_t NV_STORE_SIZE = 0x7000;
constexpr uint64_t NV_STORE_AUX_SIZE = 0x1000;
constexpr uint64_t NV_STORE_AUX_OFFSET = 0x7000;
constexpr uint64_t NV_STORE_ALT_OFFSET = 0x8000;
constexpr uint64_t NV_STORE_ALT_AUX_OFFSET = 0xF000;

struct FLASH_REGION_SLOT {
    uint64_t Base;
    uint64_t Size;
};
static_assert(sizeof(FLASH_REGION_SLOT) == 16);

struct FLASH_REGIONS {
    uint64_t Layout[7]; // the seven fields of NV_STORE_LAYOUT, same order
    uint64_t RegionCount;
    FLASH_REGION_SLOT Slots[3]; // slot 2 is never written
};
static_assert(sizeof(FLASH_REGIONS) == 112);
static_assert(offsetof(FLASH_REGIONS, RegionCount) == 56);
static_assert(offsetof(FLASH_REGIONS, Slots) == 64);

struct DATA_AREA {
    uint64_t Size;
    uint64_t EntryValue;
    uint64_t Base;
};
static_assert(sizeof(DATA_AREA) == 24);
static_assert(offsetof(DATA_AREA, EntryValue) == 8);
static_assert(offsetof(DATA_AREA, Base) == 16);

// ---- Firmware-volume header fields used for the store base ----
constexpr uint32_t FV_SIGNATURE = 0x4856465Fu; // "_FVH"
constexpr uint32_t FV_SIGNATURE_OFFSET = 40;
constexpr uint32_t FV_HEADER_LENGTH_OFFSET = 48;     // u16
constexpr uint32_t FV_EXT_HEADER_OFFSET_OFFSET = 52; // u16
constexpr uint32_t FV_EXT_HEADER_SIZE_OFFSET = 16;   // u32, inside the extended header
constexpr uint32_t FLASH_STORE_ALIGNMENT = 0x1000;

// Area results in a record the caller owns; GetFlashArea records the
// EntryValue of "VARODATA" in it.
struct FLASH_AREA_RESULTS {
    uint32_t FwBase;
    uint32_t FwSize;
    uint32_t NvBase;
    uint32_t NvSize;
    uint32_t PmBase;
    uint32_t PmSize;
    uint32_t DataBase;
    uint32_t DataSize;
    uint32_t DataEntryValue;
};

// Fills EntryValue, Size and Base of `area` from the first directory entry
// whose name equals area->Name. EFI_NOT_FOUND when no entry has the name,
// EFI_UNSUPPORTED when there is no FLASH_DIRECTORY HOB; nothing is written
// then. At most 255 entries are read, and never more than the HOB holds.
EFI_STATUS FindFlashArea(FLASH_AREA_ENTRY* area);

// Looks an area up by name (at most 11 characters) and writes its base and
// size; for "VARODATA" its EntryValue also goes into results. EFI_NOT_FOUND
// on any failure (a longer name included), and nothing is written then.
EFI_STATUS GetFlashArea(FLASH_AREA_RESULTS* results, const char* name, uint32_t* base,
                        uint32_t* size);

// The store base for a "VAROFW" area at `fw_base`: past the firmware-volume
// header (and its extended header) when one lies there, rounded up to 4 KiB;
// 64-bit, so a base past 4 GiB keeps its carry.
uint64_t FlashStoreBase(uint32_t fw_base);

// Creates NV_STORE_LAYOUT, FLASH_REGIONS and DATA_AREA. A HOB that cannot be
// created is skipped; the others are still made.
void PublishFlashLayout(PEI_SERVICES services);
