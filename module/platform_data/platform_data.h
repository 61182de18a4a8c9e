// Constant records the module publishes for other modules and later phases
// and never reads back. Each lives in the image's read-only data; HOBs and
// PPIs carry its address.
#pragma once

#include "foundation/efi_types.h"

// DEVICE_NAME_ENTRY, 24 bytes: the address of a zero-terminated ASCII name
// and five zero words.
struct DEVICE_NAME_ENTRY {
    const char* DeviceName;
    uint32_t Reserved[5];
};
static_assert(sizeof(DEVICE_NAME_ENTRY) == 24);
static_assert(offsetof(DEVICE_NAME_ENTRY, Reserved) == 4);

extern const DEVICE_NAME_ENTRY DeviceNameEntry;

// The interfaces of three small-value PPIs.
extern const uint8_t SmallValue03;     // one byte 0x03
extern const uint32_t SmallValue0A06;  // bytes 06 0A 00 00
extern const uint8_t SmallValueFF;     // one byte 0xFF

// KEY_TABLE_PPI, 12 bytes: the addresses of the two identical key tables.
struct KEY_TABLE_PPI {
    const void* KeyTable;
    const void* KeyTableCopy;
    uint32_t Spare;
};
static_assert(sizeof(KEY_TABLE_PPI) == 12);
static_assert(offsetof(KEY_TABLE_PPI, KeyTableCopy) == 4);
static_assert(offsetof(KEY_TABLE_PPI, Spare) == 8);

// SETTING_KEY, 8 bytes: a GUID address and a SettingId.
struct SETTING_KEY {
    const EFI_GUID* Guid;
    uint32_t SettingId;
};
static_assert(sizeof(SETTING_KEY) == 8);

// SETTING_GROUP, 24 bytes.
struct SETTING_GROUP {
    EFI_GUID GroupGuid;
    uint32_t Kind; // 6
    const SETTING_KEY* Keys;
};
static_assert(sizeof(SETTING_GROUP) == 24);
static_assert(offsetof(SETTING_GROUP, Kind) == 16);
static_assert(offsetof(SETTING_GROUP, Keys) == 20);

// SETTING_GROUP_PPI: the address of a null-terminated array of group addresses.
struct SETTING_GROUP_PPI {
    const SETTING_GROUP* const* Groups;
};
static_assert(sizeof(SETTING_GROUP_PPI) == 4);

extern const KEY_TABLE_PPI KeyTablePpi;
extern const SETTING_GROUP_PPI SettingGroupPpi;
